/* Report server of the device maker, where UPnP compatibility results are uploaded. */
#ifndef LUMOPLATFORM_LUMOREPORT_H
#define LUMOPLATFORM_LUMOREPORT_H

#ifdef __cplusplus
extern "C" {
#endif

/* The upload address (the setting "report_server"); the text stays valid until the next call
 * on the same thread. */
const char *GetUPnPReportServer(void);

#ifdef __cplusplus
}
#endif

#endif
