/* lumoportmap: port forwarding for a network storage device behind a home router.
 * The umbrella header: every record, enumeration, exported function and class. */
#ifndef LUMOPORTMAP_LIBLUMOPORTMAP_H
#define LUMOPORTMAP_LIBLUMOPORTMAP_H

#include "lumoplatform/lumofw.h"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumonet.h"
#include "lumoplatform/lumonetwan.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/lumopf.h"
#include "lumoplatform/lumosystemd.h"
#include "lumoplatform/vlibc.h"

#include "lumoportmap/LumoTypes.h"
#include "lumoportmap/RunningTask.h"
#include "lumoportmap/PortList.h"
#include "lumoportmap/OperationRules.h"
#include "lumoportmap/RuleConf.h"
#include "lumoportmap/CommandLine.h"
#include "lumoportmap/RouterConfReader.h"
#include "lumoportmap/RouterConfWriter.h"
#include "lumoportmap/RouterDB.h"
#include "lumoportmap/RouterUpnpDB.h"
#include "lumoportmap/RouterUpnpDBUserWriter.h"
#include "lumoportmap/RouterRuleConfWriter.h"
#include "lumoportmap/UpnpDaemon.h"
#include "lumoportmap/NatpmpDaemon.h"
#include "lumoportmap/PortForwardScript.h"
#include "lumoportmap/Notification.h"
#include "lumoportmap/RandomPortGenerator.h"
#include "lumoportmap/RouterPortMapProtocol.h"
#include "lumoportmap/SSDPEscape.h"
#include "lumoportmap/ServiceDesc.h"
#include "lumoportmap/ServiceRules.h"
#include "lumoportmap/NetworkCheck.h"
#include "lumoportmap/UpnpDetector.h"
#include "lumoportmap/NatpmpDetector.h"
#include "lumoportmap/RouterConfApi.h"
#include "lumoportmap/RouterDetect.h"
#include "lumoportmap/StatusApi.h"
#include "lumoportmap/Version.h"

#endif
