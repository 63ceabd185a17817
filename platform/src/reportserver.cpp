// Address of the report server, from the settings.
#include "lumoplatform/lumoreport.h"

#include "lumoplatform/lumopath.h"

extern "C" const char *GetUPnPReportServer(void)
{
    static thread_local char szServer[1024];
    if (LUMOSettingGet("report_server", szServer, sizeof(szServer)) < 0)
        szServer[0] = '\0';
    return szServer;
}
