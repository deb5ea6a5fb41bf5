#include "protocol/TerminalParser.h"

#include <algorithm>
#include <stdexcept>

namespace telvaro {
namespace {

TerminalRecord NewRecord(std::string_view id, std::int32_t event = 0) {
  TerminalRecord m;
  m.Rec.ID.assign(id.substr(0, 15));
  m.Rec.Event = event;
  return m;
}

}  // namespace

int TerminalParser::ParseMessage(FramedMessage message, std::vector<TerminalRecord>& mobiles) {
  const Bytes arr = message.bytes;
  if (message.kind == FramedMessage::Kind::Handshake) {
    if (arr.size() < HandshakeSize || !MayBeHandshake(arr)) return BAD_PACKET;
    TerminalRecord m = NewRecord(GetString(arr, 2, 15), evHandshake);
    Command reply;
    reply.Rec.UID.assign(m.Rec.ID.view());
    reply.Rec.CMD.assign("OK");
    Commands.push_back(std::move(reply));
    mobiles.push_back(m);
    Version = GetString(arr, 17, 3);
    return PACKET_HANDSHAKE;
  }
  // 16 bytes or fewer never count as a frame, whatever they hold.
  if (arr.size() <= 16) return BAD_PACKET;
  const Bytes signature = arr.first(FrameSignatureSize);
  if (!std::all_of(signature.begin(), signature.end(), [](std::uint8_t b) { return b == FrameSignatureByte; }))
    return BAD_PACKET;

  ByteReader frame(arr, FrameSignatureSize);
  std::uint16_t psize = 0, crca = 0;
  Bytes payload;
  if (!frame.Read(psize) || !frame.Take(psize, payload) || !frame.Read(crca)) return PACKET_D;
  if (crca == 0 || CRC16(payload) != crca) return PACKET_D;
  // The payload head: IMEI, frame kind, item count.
  std::uint64_t imeiRaw = 0;
  std::uint8_t codec = 0, nrec = 0;
  if (!ByteReader(payload).Read(imeiRaw, codec, nrec)) return PACKET_D;

  const std::string& imei = ImeiText(imeiRaw);
  switch (codec) {
    case CodecAVL: {
      // One clock reading stamps every record of the frame; each record starts as a
      // copy of this one and is decoded in place.
      const TerminalRecord blank = NewRecord(imei);
      // Room for every record the payload can hold, growing geometrically so that a
      // list kept across frames is not reallocated at each one.
      const std::size_t needed = mobiles.size() + std::min<std::size_t>(nrec, payload.size() / AvlRecordMinSize);
      if (mobiles.capacity() < needed) mobiles.reserve(std::max(needed, 2 * mobiles.capacity()));
      std::size_t pos = PayloadHeadSize;
      for (int i = 0; i < nrec; ++i) {
        mobiles.push_back(blank);
        if (!ParseAVL(pos, payload, mobiles.back())) {
          mobiles.pop_back();
          break;
        }
        if (IsForDB(static_cast<std::uint8_t>(mobiles.back().Rec.Event))) AddFuelEvent(mobiles.back());
      }
      return PACKET_D;
    }
    case CodecPing: {
      // Built in place: a keep-alive is all record and no payload.
      TerminalRecord& m = mobiles.emplace_back();
      m.Rec.ID.assign(std::string_view(imei).substr(0, 15));
      m.Rec.Event = evPing;
      return PACKET_LIVE;
    }
    case CodecAnswer: {
      std::size_t pos = PayloadHeadSize;
      for (int i = 0; i < nrec; ++i) {
        TerminalRecord m = NewRecord(imei);
        if (!ParseANSWER(pos, payload, m)) break;
        mobiles.push_back(m);
      }
      return PACKET_D;
    }
    case CodecRTK: {
      // One record announces the whole batch, also when it holds no RTK record.
      TerminalRecord m = NewRecord(imei);
      std::size_t pos = PayloadHeadSize + 1;
      for (int i = 0; i < nrec; ++i)
        if (!ParseRTK(pos, payload, m)) break;
      mobiles.push_back(m);
      return PACKET_D;
    }
    default:
      return PACKET_D;
  }
}

const std::string& TerminalParser::ImeiText(std::uint64_t imei) {
  if (imeiText_.empty() || imei != imeiRaw_) {
    imeiRaw_ = imei;
    // Eight bytes of two's complement, written in decimal.
    imeiText_ = std::to_string(static_cast<std::int64_t>(imei));
  }
  return imeiText_;
}

Command TerminalParser::MakeCommand(std::string_view id, Bytes arrCmd) {
  const std::size_t psize = arrCmd.size() + PayloadHeadSize;
  if (psize > 0xFFFF) throw std::length_error("command too long for one frame");
  std::string frame;
  frame.reserve(psize + FrameOverhead);
  frame.append(4, static_cast<char>(FrameSignatureByte));
  AppendBE(frame, psize, 2);
  frame.append(8, '\0');
  frame.push_back(static_cast<char>(CodecCommand));
  frame.push_back(1);
  frame.append(reinterpret_cast<const char*>(arrCmd.data()), arrCmd.size());
  AppendBE(frame, CRC16(AsBytes(std::string_view(frame).substr(6, psize))), 2);

  Command cmd;
  cmd.Rec.UID.assign(id);
  if ((!arrCmd.empty() && arrCmd[0] == 6) || frame.size() > 255) cmd.LongPart = std::move(frame);
  else cmd.Rec.CMD.assign(frame);
  return cmd;
}

void TerminalParser::GetVersion(std::string_view id) {
  const std::uint8_t cmd[] = {0x0C};
  Commands.push_back(MakeCommand(id, cmd));
}

Command TerminalParser::MakeFilePosAnswer(std::string_view id, std::uint8_t ftype, std::uint32_t aBeg,
                                       std::uint32_t aEnd, std::uint32_t offset, std::int64_t) {
  std::string body;
  body.push_back(0x05);
  body.push_back(static_cast<char>(ftype));
  AppendBE(body, aBeg, 4);
  AppendBE(body, aEnd, 4);
  AppendBE(body, offset, 4);
  return MakeCommand(id, AsBytes(body));
}

void TerminalParser::IdentifyRequest(std::string_view id) {
  std::string cmd(1, '\x02');
  AppendBE(cmd, MakeKeyParam(Key), 2);
  Commands.push_back(MakeCommand(id, AsBytes(cmd)));
  IdentSentAt = NowLocal();
}

std::string TerminalParser::XorWithKeyRow(std::string_view s, int key) const {
  return context_.keys ? telvaro::XorWithKeyRow(*context_.keys, s, key) : std::string();
}

}  // namespace telvaro
