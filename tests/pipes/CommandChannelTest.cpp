/*
 * Tests CommandChannel, which reads requests from the pipe named CmdPipe and turns them into calls
 * on a task store. Each request is a CommandRecord, possibly followed by file bytes. A plain
 * command is queued as one task. A request starting with "f" replaces the terminal's queued upload
 * with the file, cut into blocks of 1024 bytes. "d" before REPORT stops a file transfer. A REPORT
 * request is answered with a record that names the file the report text was written to. FakeStore
 * records every store call, and the fixture records every report request.
 */
#include <fstream>
#include <sstream>

#include "pipes/CommandChannel.h"
#include "pipes/PipeClient.h"
#include "protocol/TerminalParser.h"
#include "tests/pipes/FakeStore.h"
#include "tests/pipes/PipeTestUtil.h"

namespace telvaro {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::FakeStore;

/// A request record; bytes past each field's length are filled so that a reply that
/// does not copy them shows.
CommandRecord Request(std::string_view uid, std::string_view cmd, std::string_view devType = "dev") {
  CommandRecord r;
  std::memset(&r, 0xA5, sizeof r);
  r.DevType.assign(devType);
  r.UID.assign(uid);
  r.CMD.assign(cmd);
  return r;
}

Bytes Message(const CommandRecord& r, const Bytes& file = {}) {
  // The file bytes follow the record's raw bytes directly, which is how the channel reads an
  // upload.
  Bytes m(sizeof r + file.size());
  std::memcpy(m.data(), &r, sizeof r);
  std::copy(file.begin(), file.end(), m.begin() + sizeof r);
  return m;
}

Bytes FileBytes(std::size_t n) {
  Bytes b(n);
  // The pattern repeats every 251 bytes, and 251 does not divide 1024, so a block copied from the
  // wrong offset differs from the expected one.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

class CommandChannelTest : public test::PipeFixture {
 protected:
  CommandChannelTest()
      : cs_(main_, Options()), channel_(store_, [this](std::string_view r) {
          reportRequests_.emplace_back(r);
          return "<tr><td>" + std::to_string(reportRequests_.size()) + "</td></tr>";
        }, log_, {1024, dir_.withSlash()}) {
    cs_.SetPipeName("CmdPipe");
    channel_.Attach(cs_);
    cs_.SetActive(true);
    client_.emplace(PipeSocketPath(dir_.path(), "CmdPipe"));
  }

  /// Sends `msg` and runs the main loop until the server has handled it.
  void Handle(const Bytes& msg, bool whole = false) {
    bool done = false;
    auto handler = cs_.OnPipeMessage;
    cs_.OnPipeMessage = [&](PipeServer& s, PipeHandle p, PipeStream& st) {
      done = true;  // also when the handler throws; run_one returns after it either way
      handler(s, p, st);
    };
    whole ? test::SendWhole(client_->Handle(), msg) : client_->Send(msg);
    RunUntil([&] { return done; });
    // Restores the original handler, so that the next call wraps it and not this wrapper, whose
    // captured done no longer exists.
    cs_.OnPipeMessage = handler;
  }
  /// Operator log lines after the initial empty one.
  std::vector<std::string> Lines() const {
    auto l = log_.Lines();
    l.erase(l.begin());
    return l;
  }

  OperatorLog log_;
  FakeStore store_;
  std::vector<std::string> reportRequests_;
  PipeServer cs_;
  CommandChannel channel_;
  std::optional<PipeClient> client_;
};

TEST_F(CommandChannelTest, RequestKinds) {
  struct Case {
    const char* name;
    Bytes msg;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
    std::size_t reports;
  };
  const Bytes full = Message(Request("123", "setdigout 1"));
  // A message one byte short of a record is ignored, and an empty UID drops even a report. In "f 0
  // 3 REPORT*" the size is not a number, so it reads as 0. REPORT is found after other text, but
  // not in lower case.
  const Case cases[] = {
      {"767 bytes", Bytes(full.begin(), full.end() - 1), {}, {}, 0},
      {"empty UID", Message(Request("", "REPORT*01.01.2024*02.01.2024*")), {}, {}, 0},
      {"command", full, {"AddTask 123"}, {"Got command for 123"}, 0},
      {"d before a report", Message(Request("123", "dREPORT*01.01.2024*")), {"StopFileTransmit 123"}, {}, 0},
      {"f before a report",
       Message(Request("123", "f 0  3 REPORT*"), FileBytes(3)),
       {"DelTask 123", "AddTask 123"},
       {"Got file for 123 type=0 size=0"},
       0},
      {"report after other text", Message(Request("123", "please REPORT*01.01.2024*02.01.2024*")), {}, {}, 1},
      {"lower case is a command", Message(Request("123", "report*01.01.2024*02.01.2024*")), {"AddTask 123"},
       {"Got command for 123"}, 0},
      {"f with empty CMD length", Message([] {
         // With the length zeroed, the request is still read as an upload of type 5, but its size
         // comes out as 0.
         auto r = Request("123", "f 5  1");
         r.CMD.len = 0;
         return r;
       }()),
       {"DelTask 123", "AddTask 123"}, {"Got file for 123 type=5 size=0"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.calls.clear();
    reportRequests_.clear();
    const auto before = Lines().size();
    Handle(c.msg);
    EXPECT_EQ(store_.calls, c.calls);
    const auto lines = Lines();
    // Only the lines this case added are compared, since the log is kept across cases.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()), c.lines);
    EXPECT_EQ(reportRequests_.size(), c.reports);
  }
  // tasks is not cleared between cases, so tasks[0] is the plain command's: its text as sent, with
  // -1 in each block field.
  EXPECT_EQ(store_.tasks[0].cmd, "setdigout 1");
  EXPECT_EQ(store_.tasks[0].offset, -1);
  EXPECT_EQ(store_.tasks[0].blkNum, -1);
  EXPECT_EQ(store_.tasks[0].blkSize, -1);
}

TEST_F(CommandChannelTest, ReportReplyAndFile) {
  const CommandRecord req = Request("356307042441013", "REPORT*01.01.2024*31.01.2024*", "dispatch");
  Handle(Message(req));
  const auto reply = client_->Receive();
  ASSERT_TRUE(reply);
  // The reply is one whole record of 768 bytes, with no file after it.
  ASSERT_EQ(reply->size(), 768u);
  CommandRecord got;
  std::memcpy(&got, reply->data(), sizeof got);
  // All 256 bytes of DevType and UID are compared, including the 0xA5 fill past their length, so
  // the reply must copy these fields whole.
  EXPECT_EQ(std::memcmp(&got.DevType, &req.DevType, 256), 0);
  EXPECT_EQ(std::memcmp(&got.UID, &req.UID, 256), 0);
  const std::string path = dir_.path() + "/fuel.htm";
  EXPECT_EQ(got.CMD.str(), path);
  EXPECT_EQ(reportRequests_, std::vector<std::string>{"REPORT*01.01.2024*31.01.2024*"});
  auto read = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The file holds the callback's row followed by CR LF.
  EXPECT_EQ(read(), "<tr><td>1</td></tr>\r\n");
  Handle(Message(req));
  EXPECT_TRUE(client_->Receive());
  EXPECT_EQ(read(), "<tr><td>2</td></tr>\r\n");  // overwritten
}

TEST_F(CommandChannelTest, UploadIsCutIntoBlocks) {
  Bytes file = FileBytes(2500);
  Bytes withExtra = file;
  withExtra.insert(withExtra.end(), 100, 0xEE);  // past the declared size: ignored
  Handle(Message(Request("777", "f 3  2500"), withExtra));
  EXPECT_EQ(Lines(), std::vector<std::string>{"Got file for 777 type=3 size=2500"});
  // One DelTask removes the earlier upload, then one AddTask runs per block: 2500 bytes at 1024 a
  // block give blocks of 1024, 1024 and 452.
  EXPECT_EQ(store_.calls, (std::vector<std::string>{"DelTask 777", "AddTask 777", "AddTask 777", "AddTask 777"}));
  const Bytes headers[] = {{0x06, 0x03, 0x00, 0x00, 0x09, 0xC4, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00},
                           {0x06, 0x03, 0x00, 0x00, 0x09, 0xC4, 0x00, 0x00, 0x04, 0x00, 0x04, 0x00},
                           {0x06, 0x03, 0x00, 0x00, 0x09, 0xC4, 0x00, 0x00, 0x08, 0x00, 0x01, 0xC4}};
  ASSERT_EQ(store_.tasks.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto& t = store_.tasks[i];
    EXPECT_EQ(t.id, "777");
    EXPECT_EQ(t.offset, 1024 * i);
    EXPECT_EQ(t.blkNum, i);
    EXPECT_EQ(t.blkSize, i < 2 ? 1024 : 452);
    std::string block(headers[i].begin(), headers[i].end());
    block.append(file.begin() + 1024 * i, file.begin() + 1024 * i + t.blkSize);
    // Each block's command is built by MakeCommand from the 12-byte header and the file bytes from
    // offset 1024*i, and the store keeps its LongPart.
    EXPECT_EQ(t.cmd, TerminalParser::MakeCommand("777", AsBytes(block)).LongPart);
  }
}

TEST_F(CommandChannelTest, UploadEdges) {
  struct Case {
    const char* name;
    std::string cmd;
    std::size_t fileBytes;
    std::vector<std::int32_t> blockSizes;
    std::string header;  // of the first block
  };
  // A declared size of 0, or one that is not a whole number, gives a single empty block whatever
  // bytes follow. Blanks and a leading + before the size are accepted.
  const Case cases[] = {
      {"exactly one block", "f 1  1024", 1024, {1024}, std::string("\x06\x01\0\0\x04\0\0\0\0\0\x04\0", 12)},
      {"one byte more", "f 1  1025", 1025, {1024, 1}, std::string("\x06\x01\0\0\x04\x01\0\0\0\0\x04\0", 12)},
      {"type 7 is the byte 7", "f 7  10", 10, {10}, std::string("\x06\x07\0\0\0\x0A\0\0\0\0\0\x0A", 12)},
      {"declared size 0", "f 2  0", 5, {0}, std::string("\x06\x02\0\0\0\0\0\0\0\0\0\0", 12)},
      {"size not a number", "f 2  12x", 5, {0}, std::string("\x06\x02\0\0\0\0\0\0\0\0\0\0", 12)},
      {"blanks before the size", "f 3    +10", 10, {10}, std::string("\x06\x03\0\0\0\x0A\0\0\0\0\0\x0A", 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.tasks.clear();
    Handle(Message(Request("9", c.cmd), FileBytes(c.fileBytes)));
    ASSERT_EQ(store_.tasks.size(), c.blockSizes.size());
    for (std::size_t i = 0; i < c.blockSizes.size(); ++i) EXPECT_EQ(store_.tasks[i].blkSize, c.blockSizes[i]);
    // The 12 header bytes start 16 bytes into the stored command.
    EXPECT_EQ(store_.tasks[0].cmd.substr(16, 12), c.header);
  }
  // The second block of BLK_SIZE + 1 bytes starts at BLK_SIZE.
  store_.tasks.clear();
  Handle(Message(Request("9", "f 1  1025"), FileBytes(1025)));
  EXPECT_EQ(store_.tasks[1].offset, 1024);
}

TEST_F(CommandChannelTest, ErrorsAreLoggedAndServingGoesOn) {
  const struct {
    const char* name;
    Bytes msg;
  } bad[] = {
      {"type not a digit", Message(Request("5", "f x  3"), FileBytes(3))},
      {"negative size", Message(Request("5", "f 1  -3"), FileBytes(3))},
      {"file shorter than declared", Message(Request("5", "f 1  30"), FileBytes(29))},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    store_.calls.clear();
    Handle(b.msg);
    // With no calls at all, the terminal's queued upload is not deleted either.
    EXPECT_TRUE(store_.calls.empty()) << "nothing deleted or stored";
    EXPECT_EQ(Lines().back().rfind("Command channel error: ", 0), 0u) << Lines().back();
  }
  Handle(Message(Request("5", "ping")));
  EXPECT_EQ(Lines().back(), "Got command for 5");
}

TEST_F(CommandChannelTest, RequestsPastTheTerminalsBoundAreRefusedWithALine) {
  // While full is set, every request for the terminal is refused, and a refused upload stores none
  // of its blocks.
  store_.full = true;
  Handle(Message(Request("77", "ping")));
  EXPECT_EQ(Lines().back(),
            "Refused command for 77: it has 1000 commands and uploads queued, the most [Tasks] MaxPerTerminal allows");
  Handle(Message(Request("77", "f 1  3000"), FileBytes(3000)));
  EXPECT_EQ(Lines().back(),
            "Refused file for 77: it has 1000 commands and uploads queued, the most [Tasks] MaxPerTerminal allows");
  EXPECT_TRUE(store_.tasks.empty());
  store_.full = false;
  Handle(Message(Request("77", "ping")));
  EXPECT_EQ(Lines().back(), "Got command for 77");
}

TEST_F(CommandChannelTest, LongRequestWholeOrFramedGivesTheSameResult) {
  // The 100000 bytes are the 768-byte record plus 99232 file bytes: 96 blocks of 1024 and one of
  // 928, 97 in all.
  const Bytes msg = Message(Request("42", "f 4  99232"), FileBytes(100000 - 768));
  ASSERT_EQ(msg.size(), 100000u);
  // The same message is sent in one piece here and in the client's framing below, and both must
  // yield the same blocks.
  Handle(msg, /*whole=*/true);
  const auto first = store_.tasks;
  store_.tasks.clear();
  Handle(msg);
  EXPECT_EQ(store_.tasks.size(), 97u);
  ASSERT_EQ(first.size(), store_.tasks.size());
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].cmd, store_.tasks[i].cmd);
  EXPECT_EQ(Lines(), std::vector<std::string>(2, "Got file for 42 type=4 size=99232"));
}

TEST_F(CommandChannelTest, UidIsEscapedInTheLog) {
  // The control byte ESC is written as \x1B, so it cannot act on a terminal showing the log, while
  // the byte 0xC0 comes out as a two-byte sequence.
  Handle(Message(Request("\x1b[2J\xC0", "x")));
  EXPECT_EQ(Lines().back(), "Got command for \\x1B[2J\xD0\x90");
}

}  // namespace
}  // namespace telvaro
