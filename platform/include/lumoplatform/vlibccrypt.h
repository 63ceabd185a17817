/* Password cipher of the system library.
 *
 * Texts are sealed with libsodium's secret box (XSalsa20-Poly1305) under the device key in
 * /etc/portforward/secret.key (under the root prefix; mode 0600). The key is made on first use;
 * concurrent first uses agree on one key. A sealed text is "sb1:" followed by the base64 of
 * nonce and box, so it is printable and fits a section-file value.
 */
#ifndef LUMOPLATFORM_VLIBCCRYPT_H
#define LUMOPLATFORM_VLIBCCRYPT_H

#define VLIBC_CRYPT_KEY_FILE "/etc/portforward/secret.key"

#ifdef __cplusplus
extern "C" {
#endif

/* Seals szPlain into szOut (nOutSize bytes, terminating NUL included). 1 on success, 0 on
 * failure (no key, output too small, bad parameters); the platform error tells which. */
int VLIBCCryptSzEncrypt(const char *szPlain, char *szOut, int nOutSize);

/* Opens a text made by VLIBCCryptSzEncrypt into szOut. 1 on success, 0 when the text is not
 * a sealed text, was made under another key or altered, or szOut is too small. */
int VLIBCCryptSzDecrypt(const char *szSealed, char *szOut, int nOutSize);

#ifdef __cplusplus
}
#endif

#endif
