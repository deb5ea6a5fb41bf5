// Fuzz target of the packet reader and its decoders. The input is a frame payload:
// it is wrapped in a frame with a correct checksum, so that the decoders are reached.
// As it stands it is also cut by the stream framer, each message parsed as the
// connection does, and handed to the parser as a message of either kind, which the
// parser must refuse safely when it is not one. The files the decoders write go to one
// temporary directory, emptied after every input.

#include <system_error>

#include "DecoderFixtures.h"
#include "protocol/StreamFramer.h"
#include "protocol/TerminalParser.h"

namespace {

using namespace telvaro;
using namespace telvaro::test;

void ParseOnce(const ParserContext& context, FramedMessage message, TaskStore& store) {
  TerminalParser parser(context, &store, Disk());
  std::vector<TerminalRecord> out;
  try {
    parser.ParseMessage(message, out);
  } catch (const std::system_error&) {
    // A file that cannot be written (an offset past the file size limit) is the
    // file system's error, passed on by design.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TempDir dir;
  static const ParserContext context = [] {
    ParserContext c = Context(dir.withSlash());
    c.dbEvents = ParseDBEvents("0,1,150");
    c.keys = std::make_shared<const KeyTable>();
    return c;
  }();
  FakeTaskStore store;
  const ByteVec payload(data, data + std::min<std::size_t>(size, 65535));
  const ByteVec frame = Frame(payload);
  ParseOnce(context, {FramedMessage::Kind::Frame, frame}, store);

  StreamFramer framer;
  const auto room = framer.Prepare(payload.size());
  std::copy_n(payload.begin(), room.size(), room.begin());
  framer.Commit(room.size());
  for (FramedMessage m; framer.Next(m) == StreamFramer::Status::Message;) ParseOnce(context, m, store);

  ParseOnce(context, {FramedMessage::Kind::Frame, payload}, store);
  ParseOnce(context, {FramedMessage::Kind::Handshake, payload}, store);
  dir.Empty();
  return 0;
}
