// Reading ahead for the file-level copy (stored_copy.h): while one message of a folder is
// written into its target, the message after it in the folder's contents order is read, on a
// thread of its own, so that a caller copying a folder message by message (the backup engine)
// finds the next one read when it asks for it. A message read ahead is handed out only when the
// source's file has not changed since it was read (OpenPst::Changes), so it is what a read at
// the time of the request gives; and only when its read succeeded: a message whose read failed
// is read again by the caller, which then reports the failure as it always does. At most one
// message is held read ahead; a request for another one drops it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/mapi/pst_provider/store_context.h"
#include "platform/mapi/pst_provider/stored_copy.h"

namespace mapi::pst_provider {

class ReadAhead {
 public:
  // Reads ahead in folder folderNid of source.
  ReadAhead(std::shared_ptr<StoreContext> source, std::uint32_t folderNid);
  // Waits for a read in progress to end. REQUIRES: the source's file mutex is not held.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Message nid as read ahead (waiting for its read when it is in progress); nullopt when it
  // was not read ahead or its read failed. REQUIRES: the source's file mutex is not held.
  std::optional<StoredMessage> Take(std::uint32_t nid);
  // Starts reading the message that follows nid in the folder (nothing when nid is not one of
  // its messages or is its last). REQUIRES: the source's file mutex is not held.
  void After(std::uint32_t nid);

 private:
  void Run();
  // The folder's messages in contents order, read once. REQUIRES: _mutex and the source's
  // file mutex are held.
  void LoadIds();

  const std::shared_ptr<StoreContext> _source;
  const std::uint32_t _folderNid;

  std::mutex _mutex;  // guards what follows
  bool _loaded = false;
  std::vector<std::uint32_t> _ids;
  std::unordered_map<std::uint32_t, std::size_t> _position;
  std::condition_variable _changed;
  std::optional<std::uint32_t> _wanted;   // the next message to read
  std::optional<std::uint32_t> _reading;  // the message being read
  std::optional<std::uint32_t> _readyNid;
  std::optional<StoredMessage> _ready;    // the message read ahead (none when its read failed)
  std::uint64_t _readyChanges = 0;        // the source file's change count it was read at
  bool _stop = false;
  std::thread _thread;  // started by the first After
};

}  // namespace mapi::pst_provider
