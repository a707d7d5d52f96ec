// Operations of the job object that later layers of the engine provide: the MAPI session
// lifecycle, the temporary profile, adding PST files to a profile and source replacement
// (mapistore/), the per-source step (engine/) and the item counter (folders/). Until a layer
// provides one, it fails here with MAPI_E_NO_SUPPORT (or false) and traces "<name>: not built
// yet". A layer that implements an operation deletes its entry from this file.
#include <source_location>
#include <string>

#include "engine/opst.h"
#include "engine/pst_backup.h"
#include "platform/mapi/mapi_errors.h"

namespace QuarvelBackup {
namespace {

void NotBuilt(const TAVTraceNetNS::TraceRef& trace, const char* operation,
              const std::source_location& where = std::source_location::current()) {
  trace->TRACE_ERROR(std::string(operation) + ": not built yet", where);
}

}  // namespace

HRESULT PSTBackup::MAPIInit() {
  NotBuilt(TAVTrace, "MAPIInit");
  return MAPI_E_NO_SUPPORT;
}

void PSTBackup::MAPIDeInit() { NotBuilt(TAVTrace, "MAPIDeInit"); }

HRESULT PSTBackup::OpenMAPISession(const std::string& /*profileName*/) {
  NotBuilt(TAVTrace, "OpenMAPISession");
  return MAPI_E_NO_SUPPORT;
}

HRESULT PSTBackup::CloseMAPISession() {
  NotBuilt(TAVTrace, "CloseMAPISession");
  return MAPI_E_NO_SUPPORT;
}

bool PSTBackup::CreateProfile(const std::string& /*szProfile*/) {
  NotBuilt(TAVTrace, "CreateProfile");
  return false;
}

bool PSTBackup::DeleteProfile(const std::string& /*profileName*/) {
  NotBuilt(TAVTrace, "DeleteProfile");
  return false;
}

HRESULT PSTBackup::AddPSTFileToProfile(OPST& /*pst*/, const std::string& /*profileName*/) {
  NotBuilt(TAVTrace, "AddPSTFileToProfile");
  return MAPI_E_NO_SUPPORT;
}

HRESULT PSTBackup::ReplaceSourcePST(OPST* /*pstSource*/) {
  NotBuilt(TAVTrace, "ReplaceSourcePST");
  return MAPI_E_NO_SUPPORT;
}

bool PSTBackup::BackupFile(const std::string& /*BackupPath*/, const std::string& /*BackupName*/) {
  NotBuilt(TAVTrace, "BackupFile");
  return false;
}

bool OPST::GetAsyncItemCount(IMsgStore* /*lppMDB*/, EIDs* /*eids*/) {
  NotBuilt(TAVTrace, "GetAsyncItemCount");
  return false;
}

}  // namespace QuarvelBackup
