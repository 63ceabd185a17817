// Error details of the last failed platform call, kept per thread.
#include "lumoplatform/vlibc.h"

namespace {
thread_local int tlsCode = VLIBC_ERR_NONE;
thread_local const char *tlsFile = "";
thread_local int tlsLine = 0;
}  // namespace

extern "C" {

int VLIBCErrGet(void) { return tlsCode; }
const char *VLIBCErrorGetFile(void) { return tlsFile; }
int VLIBCErrorGetLine(void) { return tlsLine; }

void VLIBCErrSetEx(int nCode, const char *szFile, int nLine)
{
    tlsCode = nCode;
    tlsFile = szFile ? szFile : "";
    tlsLine = nLine;
}

}  // extern "C"
