/*
 * Tests how ParserBase picks the next command for a terminal: first a reply waiting in its
 * Commands list, otherwise a task stored in the task database reached through dm_. Every case runs
 * on SQLite and on PostgreSQL. The tests show that a waiting reply is served first and leaves the
 * store untouched, that a handshake record gets no stored task, that a task stays until DelTask
 * removes it so a failed write fetches it again, and that stored bytes longer than 255 go to
 * LongPart instead of CMD.
 */
#include "protocol/ParserBase.h"
#include "tests/tasks/TaskDbFixture.h"

namespace telvaro {
namespace {

using testing::Engine;
using testing::TaskDb;

// Every test works with this single terminal.
constexpr std::string_view Imei = "352093081234567";

class CommandRetrieval : public TaskDb {
 protected:
  void SetUp() override {
    TaskDb::SetUp();
    dm_.Hold(Imei);
  }

  // Event 0 stands for an ordinary record; tests pass evHandshake to get the handshake case.
  static TerminalRecord Record(std::int32_t event = 0) {
    TerminalRecord m;
    m.Rec.ID.assign(Imei);
    m.Rec.Event = event;
    return m;
  }

  static Command Pending(std::string_view bytes) {
    Command c;
    c.Rec.CMD.assign(bytes);
    return c;
  }

  ParserContext context_;
  ParserBase parser_{context_, &dm_};
};

TEST_P(CommandRetrieval, PendingReplyComesFirstAndLeavesTheStoreAlone) {
  dm_.AddTask(Imei, -1, -1, -1, "stored");
  parser_.Commands.push_back(Pending("reply"));

  // The reply is returned for an ordinary record and for a handshake alike, and stays in Commands
  // after each call.
  for (const std::int32_t event : {0, static_cast<std::int32_t>(evHandshake)}) {
    const auto cmd = parser_.GetCommandIfExist(Record(event));
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->Rec.CMD.view(), "reply");
  }
  EXPECT_EQ(parser_.Commands.size(), 1u);
  dm_.DelTask(Imei);  // the stored task was not taken, so it stays
  // The count includes the waiting reply and the stored task.
  EXPECT_EQ(parser_.CommandsCount(Imei), 2);

  parser_.DelCommand();
  EXPECT_EQ(parser_.CommandsCount(Imei), 1);
  parser_.DelCommand();  // nothing pending: no effect
  EXPECT_EQ(parser_.CommandsCount(Imei), 1);
  EXPECT_EQ(parser_.GetCommandIfExist(Record())->Rec.CMD.view(), "stored");
}

TEST_P(CommandRetrieval, HandshakeRecordGetsNothingFromTheStore) {
  dm_.AddTask(Imei, -1, -1, -1, "stored");
  EXPECT_FALSE(parser_.GetCommandIfExist(Record(evHandshake)));
  dm_.DelTask(Imei);
  EXPECT_EQ(dm_.CountCommandsFor(Imei), 1);
}

// 255 bytes is the largest command kept in CMD. From 256 on, CMD is empty and LongPart holds the
// bytes, while WireBytes gives the same bytes either way. The values i*7 start with a zero byte,
// so an embedded NUL must survive the store.
TEST_P(CommandRetrieval, StoredBytesGoToCmdUpTo255AndToFpartBeyond) {
  struct Case {
    std::size_t size;
    bool inFpart;
  };
  for (const Case c : {Case{0, false}, Case{1, false}, Case{255, false}, Case{256, true}, Case{5000, true}}) {
    SCOPED_TRACE(c.size);
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    dm_.AddTask(Imei, -1, -1, -1, bytes);

    const auto cmd = parser_.GetCommandIfExist(Record());
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->Rec.CMD.view(), c.inFpart ? "" : bytes);
    EXPECT_EQ(cmd->LongPart, c.inFpart ? bytes : "");
    EXPECT_EQ(cmd->WireBytes(), bytes);
    EXPECT_EQ(cmd->Rec.UID.view(), Imei);
    EXPECT_TRUE(cmd->Rec.DevType.empty());
    dm_.DelTask(Imei);
  }
  // With every task deleted, nothing is left to fetch.
  EXPECT_FALSE(parser_.GetCommandIfExist(Record()));
}

TEST_P(CommandRetrieval, TaskWhoseWriteFailedIsFetchedAgain) {
  dm_.AddTask(Imei, -1, -1, -1, "one");
  dm_.AddTask(Imei, -1, -1, -1, "two");
  EXPECT_EQ(parser_.GetCommandIfExist(Record())->Rec.CMD.view(), "one");
  // No DelTask: the write failed.
  EXPECT_EQ(parser_.GetCommandIfExist(Record())->Rec.CMD.view(), "one");
  dm_.DelTask(Imei);
  EXPECT_EQ(parser_.GetCommandIfExist(Record())->Rec.CMD.view(), "two");
  EXPECT_EQ(parser_.CommandsCount(Imei), 1);
}

// Each test runs once per engine, named through EngineName.
INSTANTIATE_TEST_SUITE_P(Engines, CommandRetrieval, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         testing::EngineName);

}  // namespace
}  // namespace telvaro
