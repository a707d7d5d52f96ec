/*
 * Looks up engine texts by key and checks what happens when the key or the table is absent. A
 * cache keeps the first table it opens and ignores the table name in later calls, so the order of
 * lookups decides the result. An absent key gives empty text silently, while a table that cannot
 * be opened is also traced and leaves the cache free to open another.
 */
#include <gtest/gtest.h>

#include <memory>

#include "engine/message_table.h"
#include "engine/quarvel_backup_ressources.h"
#include "host/capturing_trace.h"

namespace QuarvelBackup {
namespace {

using TAVTraceNetNS::CapturingTrace;

TEST(QuarvelBackupRessources, GivesTheTextsTheEngineWritesIntoLogRecords) {
  auto trace = std::make_shared<CapturingTrace>();
  EXPECT_EQ(QuarvelBackupRessources::GetString(trace, "log.haltedbyuser"), "Halted by user");
  EXPECT_EQ(QuarvelBackupRessources::GetString(trace, "log.pstfiledoesnotexist"),
            "The specified file does not exist.");
  // This cache is reached through the class, not created by the test, so the table name reflects
  // the lookups made before.
  EXPECT_EQ(QuarvelBackupRessources::Cache().TableName(), kMainStringTable);
  EXPECT_TRUE(trace->Lines().empty());
}

TEST(MessageTableCache, AnAbsentKeyGivesNoTextAndTracesNothing) {
  MessageTableCache cache;
  auto trace = std::make_shared<CapturingTrace>();
  EXPECT_EQ(cache.GetString(trace, "log.nosuchkey", kMainStringTable), "");
  EXPECT_TRUE(trace->Lines().empty());
}

TEST(MessageTableCache, TheTableOpenedFirstServesEveryLaterLookup) {
  MessageTableCache cache;
  auto trace = std::make_shared<CapturingTrace>();
  EXPECT_EQ(cache.GetString(trace, "error.halted", kErrorStringTable), "The backup has been stopped");
  // A lookup of the main table's form still reads the table kept first.
  EXPECT_EQ(cache.GetString(trace, "log.haltedbyuser", kMainStringTable), "");
  // The key belongs to the error table, so finding it under the main table's name proves that the
  // name was ignored.
  EXPECT_EQ(cache.GetString(trace, "error.nopstsource", kMainStringTable), "No PST source given");
  EXPECT_EQ(cache.TableName(), kErrorStringTable);
  EXPECT_FALSE(cache.Culture().empty());
}

TEST(MessageTableCache, AFailedLookupIsTracedAndGivesEmptyText) {
  MessageTableCache cache;
  auto trace = std::make_shared<CapturingTrace>();
  EXPECT_EQ(cache.GetString(trace, "log.haltedbyuser", "QuarvelBackup.NoSuchTable"), "");
  EXPECT_TRUE(trace->Has(TAVTraceNetNS::TraceKind::Error,
                         "?? : no message table named 'QuarvelBackup.NoSuchTable'"));
  // Nothing was kept: the next lookup opens its own table.
  EXPECT_EQ(cache.GetString(trace, "log.haltedbyuser", kMainStringTable), "Halted by user");
}

}  // namespace
}  // namespace QuarvelBackup
