#include "host/worker/frame.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

#include "base/utf8.hpp"
#include "host/worker/fdio.hpp"
#include "proto/cursor.hpp"
#include "proto/frame_payload.hpp"

namespace qz_stream::windows_media_ipc {

namespace {

// A refused message; caught nowhere inside, so every failure leaves as the one error.
[[noreturn]] void refuse() { throw invalid(); }

struct Decoder {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;

  std::span<const std::uint8_t> take(std::size_t n) {
    if (n > bytes.size() - pos) refuse();
    auto out = bytes.subspan(pos, n);
    pos += n;
    return out;
  }
  template <class T>
  T num() {
    auto b = take(sizeof(T));
    std::make_unsigned_t<T> v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::make_unsigned_t<T>>(b[i]) << (8 * i);
    return static_cast<T>(v);
  }
  std::uint8_t u8() { return num<std::uint8_t>(); }
  std::uint16_t u16() { return num<std::uint16_t>(); }
  std::uint32_t u32() { return num<std::uint32_t>(); }
  std::uint64_t u64() { return num<std::uint64_t>(); }
  bool boolean() {
    const auto v = u8();
    if (v > 1) refuse();
    return v == 1;
  }
  std::uint64_t epoch() {
    const auto v = u64();
    if (v == 0) refuse();
    return v;
  }
  std::string text(std::size_t n) {
    auto b = take(n);
    std::string s(b.begin(), b.end());
    if (!qz_base::utf8::is_valid(s)) refuse();
    return s;
  }
  std::span<const std::uint8_t> rest() { return take(bytes.size() - pos); }
  void finish() const {
    if (pos != bytes.size()) refuse();
  }
};

struct Encoder {
  std::vector<std::uint8_t> out;

  template <class T>
  void num(T value) {
    auto v = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u8(std::uint8_t v) { out.push_back(v); }
  void boolean(bool v) { out.push_back(v ? 1 : 0); }
  void bytes(std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
  void text(std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
};

Encoder start(std::uint8_t kind) {
  Encoder e;
  e.out.reserve(64);
  e.out.push_back(kVersion);
  e.out.push_back(kind);
  return e;
}

bool valid_pair(std::uint32_t w, std::uint32_t h) {
  return w >= 1 && w <= 8192 && h >= 1 && h <= 8192 && std::uint64_t{w} * h <= 35'389'440;
}

ParticipantKey get_participant_key(Decoder& d) {
  ParticipantKey k;
  k.machine_generation = d.epoch();
  k.group_generation = d.epoch();
  k.participant_generation = d.epoch();
  return k;
}
void put_participant_key(Encoder& e, const ParticipantKey& k) {
  if (!k.valid()) refuse();
  e.num(k.machine_generation);
  e.num(k.group_generation);
  e.num(k.participant_generation);
}

CaptureGeometry get_geometry(Decoder& d) {
  CaptureGeometry g;
  g.source_width = d.u32();
  g.source_height = d.u32();
  g.output_width = d.u32();
  g.output_height = d.u32();
  g.encoded_width = d.u32();
  g.encoded_height = d.u32();
  if (!valid_geometry(g)) refuse();
  return g;
}
void put_geometry(Encoder& e, const CaptureGeometry& g) {
  if (!valid_geometry(g)) refuse();
  for (auto v : {g.source_width, g.source_height, g.output_width, g.output_height, g.encoded_width, g.encoded_height})
    e.num(v);
}

PermitWindowWire get_window(Decoder& d) {
  PermitWindowWire w;
  w.begin = d.u64();
  w.end = d.u64();
  w.expiry = d.u64();
  if (!w.valid()) refuse();
  return w;
}
void put_window(Encoder& e, const PermitWindowWire& w) {
  if (!w.valid()) refuse();
  e.num(w.begin);
  e.num(w.end);
  e.num(w.expiry);
}

bool valid_exclusion(const EncoderExclusion& x) {
  if (x.backend < 1 || x.backend > 4) return false;
  if (x.backend == 4 && (x.device_id != 0 || x.device_sub != 0)) return false;
  return valid_pair(x.width, x.height);
}

EncoderExclusion get_candidate(Decoder& d) {
  EncoderExclusion x;
  x.backend = d.u8();
  x.device_id = d.u64();
  x.device_sub = d.u32();
  x.width = d.u32();
  x.height = d.u32();
  if (!valid_exclusion(x)) refuse();
  return x;
}

WorkerConfig get_config(Decoder& d) {
  WorkerConfig c;
  c.codec = d.u8();
  c.chroma = d.u8();
  c.viewport_width = d.u32();
  c.viewport_height = d.u32();
  c.frame_rate = d.u16();
  c.bitrate = d.u32();
  c.encoder_preference = d.u8();
  c.selection = d.boolean();
  for (auto& x : c.exclusions) {
    if (d.boolean()) x = get_candidate(d);
  }
  if (!valid_config(c)) refuse();
  return c;
}
void put_config(Encoder& e, const WorkerConfig& c) {
  if (!valid_config(c)) refuse();
  e.u8(c.codec);
  e.u8(c.chroma);
  e.num(c.viewport_width);
  e.num(c.viewport_height);
  e.num(c.frame_rate);
  e.num(c.bitrate);
  e.u8(c.encoder_preference);
  e.boolean(c.selection);
  for (const auto& x : c.exclusions) {
    e.boolean(x.has_value());
    if (!x) continue;
    if (!valid_exclusion(*x)) refuse();
    e.u8(x->backend);
    e.num(x->device_id);
    e.num(x->device_sub);
    e.num(x->width);
    e.num(x->height);
  }
}

Principal get_principal(Decoder& d) {
  switch (d.u8()) {
    case 0:
      return NoPrincipal{};
    case 1: {
      const auto len = d.u8();
      if (len < 1 || len > 184) refuse();
      UserSidPrincipal p;
      p.sid = d.text(len);
      if (!valid_user_sid(p.sid)) refuse();
      p.session = d.epoch();
      return p;
    }
    case 2:
      return NoDataPrincipal{};
    case 3: {
      LinuxUserPrincipal p;
      p.uid = d.u32();
      if (p.uid < 1000 || p.uid == 65534) refuse();
      p.route = d.epoch();
      return p;
    }
    default:
      refuse();
  }
}
void put_principal(Encoder& e, const Principal& principal) {
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, NoPrincipal>) {
          e.u8(0);
        } else if constexpr (std::is_same_v<P, UserSidPrincipal>) {
          if (p.sid.empty() || p.sid.size() > 184 || !valid_user_sid(p.sid) || p.session == 0) refuse();
          e.u8(1);
          e.u8(static_cast<std::uint8_t>(p.sid.size()));
          e.text(p.sid);
          e.num(p.session);
        } else if constexpr (std::is_same_v<P, NoDataPrincipal>) {
          e.u8(2);
        } else {
          if (p.uid < 1000 || p.uid == 65534 || p.route == 0) refuse();
          e.u8(3);
          e.num(p.uid);
          e.num(p.route);
        }
      },
      principal);
}

InputEvent get_input(Decoder& d) {
  InputEvent ev;
  switch (d.u8()) {
    case 1:
      ev.type = InputEvent::Type::Key;
      ev.usage = d.u16();
      ev.down = d.boolean();
      break;
    case 2:
      ev.type = InputEvent::Type::Pointer;
      ev.x = d.num<std::int16_t>();
      ev.y = d.num<std::int16_t>();
      break;
    case 3:
      ev.type = InputEvent::Type::Button;
      ev.button = d.u8();
      ev.down = d.boolean();
      break;
    case 4:
      ev.type = InputEvent::Type::Wheel;
      ev.delta = d.num<std::int16_t>();
      break;
    default:
      refuse();
  }
  if (!valid_input(ev)) refuse();
  return ev;
}
void put_input(Encoder& e, const InputEvent& ev) {
  if (ev.type == InputEvent::Type::SecureAttention || !valid_input(ev)) refuse();
  e.u8(static_cast<std::uint8_t>(ev.type));
  switch (ev.type) {
    case InputEvent::Type::Key:
      e.num(ev.usage);
      e.boolean(ev.down);
      break;
    case InputEvent::Type::Pointer:
      e.num(ev.x);
      e.num(ev.y);
      break;
    case InputEvent::Type::Button:
      e.u8(ev.button);
      e.boolean(ev.down);
      break;
    default:
      e.num(ev.delta);
      break;
  }
}

std::string get_json_rest(Decoder& d) {
  auto rest = d.rest();
  if (rest.size() > kMaxToolJson) refuse();
  std::string s(rest.begin(), rest.end());
  if (!qz_base::utf8::is_valid(s)) refuse();
  return s;
}

bool tool_action_allowed(std::string_view action) {
  static const std::set<std::string_view> allowed = {"inspect",  "whiteboard",    "whiteboard_v2",
                                                    "file_box", "file_box_list", "file_box_remove"};
  return allowed.count(action) != 0;
}

void check_tool_request_json(std::string_view json) {
  if (json.size() > kMaxToolJson) refuse();
  auto action = qz_stream::session_tools::tool_records().request_action(json);
  if (!action || !tool_action_allowed(*action)) refuse();
}

std::string get_clipboard_rest(Decoder& d) {
  auto rest = d.rest();
  if (rest.size() > kMaxClipboardText) refuse();
  std::string s(rest.begin(), rest.end());
  if (!qz_base::utf8::is_valid(s)) refuse();
  return s;
}

std::uint32_t get_payload_len(Decoder& d) {
  const auto len = d.u32();
  if (len < 1 || len > kMaxPayload) refuse();
  return len;
}

WorkerCommand decode_command_body(Decoder& d, std::uint8_t kind) {
  switch (kind) {
    case 1: {
      Configure c;
      c.epoch = d.epoch();
      c.config = get_config(d);
      c.principal = get_principal(d);
      return c;
    }
    case 2: {
      Permit p;
      p.epoch = d.epoch();
      p.window = get_window(d);
      p.control = d.boolean();
      return p;
    }
    case 3: {
      Input i;
      i.epoch = d.epoch();
      i.sequence = d.epoch();
      i.event = get_input(d);
      return i;
    }
    case 4: {
      Feedback f;
      f.epoch = d.epoch();
      f.bitrate = d.u32();
      if (f.bitrate < 1 || f.bitrate > 500'000'000) refuse();
      f.keyframe = d.u8();
      if (f.keyframe > 1) refuse();
      return f;
    }
    case 5:
      return Stop{d.epoch()};
    case 6: {
      WorkerNonce n;
      n.epoch = d.epoch();
      n.nonce = d.text(32);
      if (!valid_worker_nonce(n.nonce)) refuse();
      return n;
    }
    case 19: {
      ConfigureGroup c;
      c.epoch = d.epoch();
      c.generation1 = d.epoch();
      c.generation2 = d.epoch();
      c.config = get_config(d);
      c.principal = get_principal(d);
      return c;
    }
    case 20: {
      ParticipantPermit p;
      p.key = get_participant_key(d);
      p.epoch = d.epoch();
      p.stream = d.epoch();
      p.window = get_window(d);
      p.control = d.boolean();
      return p;
    }
    case 21: {
      ParticipantInput p;
      p.key = get_participant_key(d);
      p.epoch = d.epoch();
      p.stream = d.epoch();
      p.sequence = d.epoch();
      p.event = get_input(d);
      return p;
    }
    case 22: {
      RevokeParticipant r;
      r.key = get_participant_key(d);
      r.epoch = d.epoch();
      r.stream = d.u64();
      return r;
    }
    case 23: {
      RegisterParticipant r;
      r.key = get_participant_key(d);
      r.epoch = d.epoch();
      r.purpose = d.u8();
      if (r.purpose < 1 || r.purpose > 3) refuse();
      return r;
    }
    case 24: {
      ToolRequest t;
      t.request_id = d.epoch();
      t.key = get_participant_key(d);
      t.epoch = d.epoch();
      t.deadline = d.epoch();
      t.json = get_json_rest(d);
      check_tool_request_json(t.json);
      return t;
    }
    case 25:
      return ClipboardStart{d.epoch()};
    case 26: {
      ClipboardSet c;
      c.epoch = d.epoch();
      c.text = get_clipboard_rest(d);
      return c;
    }
    default:
      refuse();
  }
}

std::uint8_t command_kind(const WorkerCommand& c) {
  static constexpr std::uint8_t kinds[] = {1, 2, 3, 4, 5, 6, 19, 20, 21, 22, 23, 24, 25, 26};
  return kinds[c.index()];
}

void encode_command_body(Encoder& e, const WorkerCommand& command) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Configure>) {
          e.num(c.epoch);
          put_config(e, c.config);
          put_principal(e, c.principal);
        } else if constexpr (std::is_same_v<C, Permit>) {
          e.num(c.epoch);
          put_window(e, c.window);
          e.boolean(c.control);
        } else if constexpr (std::is_same_v<C, Input>) {
          e.num(c.epoch);
          e.num(c.sequence);
          put_input(e, c.event);
        } else if constexpr (std::is_same_v<C, Feedback>) {
          e.num(c.epoch);
          e.num(c.bitrate);
          e.u8(c.keyframe);
        } else if constexpr (std::is_same_v<C, Stop> || std::is_same_v<C, ClipboardStart>) {
          e.num(c.epoch);
        } else if constexpr (std::is_same_v<C, WorkerNonce>) {
          if (!valid_worker_nonce(c.nonce)) refuse();
          e.num(c.epoch);
          e.text(c.nonce);
        } else if constexpr (std::is_same_v<C, ConfigureGroup>) {
          e.num(c.epoch);
          e.num(c.generation1);
          e.num(c.generation2);
          put_config(e, c.config);
          put_principal(e, c.principal);
        } else if constexpr (std::is_same_v<C, ParticipantPermit>) {
          put_participant_key(e, c.key);
          e.num(c.epoch);
          e.num(c.stream);
          put_window(e, c.window);
          e.boolean(c.control);
        } else if constexpr (std::is_same_v<C, ParticipantInput>) {
          put_participant_key(e, c.key);
          e.num(c.epoch);
          e.num(c.stream);
          e.num(c.sequence);
          put_input(e, c.event);
        } else if constexpr (std::is_same_v<C, RevokeParticipant>) {
          put_participant_key(e, c.key);
          e.num(c.epoch);
          e.num(c.stream);
        } else if constexpr (std::is_same_v<C, RegisterParticipant>) {
          put_participant_key(e, c.key);
          e.num(c.epoch);
          e.u8(c.purpose);
        } else if constexpr (std::is_same_v<C, ToolRequest>) {
          e.num(c.request_id);
          put_participant_key(e, c.key);
          e.num(c.epoch);
          e.num(c.deadline);
          e.text(c.json);
        } else {
          if (c.text.size() > kMaxClipboardText) refuse();
          e.num(c.epoch);
          e.text(c.text);
        }
      },
      command);
}

WorkerEvent decode_event_body(Decoder& d, std::uint8_t kind) {
  switch (kind) {
    case 1: {
      Ready r;
      r.epoch = d.epoch();
      r.session = d.u32();
      if (r.session == 0xFFFFFFFFu) refuse();
      r.route = d.epoch();
      r.session_kind = d.u8();
      if (r.session_kind != 1 && r.session_kind != 2) refuse();
      r.geometry = get_geometry(d);
      r.codec = d.u8();
      if (r.codec > 3) refuse();
      r.chroma = d.u8();
      if (r.chroma > 4) refuse();
      return r;
    }
    case 2: {
      Stopped s;
      s.epoch = d.epoch();
      auto reason = parse_stop_reason(d.u8());
      if (!reason) refuse();
      s.reason = *reason;
      return s;
    }
    case 3: {
      DesktopReadiness r;
      r.epoch = d.epoch();
      r.session = d.u32();
      if (r.session == 0xFFFFFFFFu) refuse();
      r.session_kind = d.u8();
      if (r.session_kind != 1 && r.session_kind != 2) refuse();
      return r;
    }
    case 5: {
      RevokeReceipt r;
      r.key = get_participant_key(d);
      r.epoch = d.epoch();
      r.stream = d.u64();
      return r;
    }
    case 6: {
      LocalStopParticipants l;
      l.epoch = d.epoch();
      const auto count = d.u8();
      if (count < 1 || count > 20) refuse();
      for (int i = 0; i < count; ++i) l.keys.push_back(get_participant_key(d));
      if (!valid_local_stop_keys(l.keys)) refuse();
      return l;
    }
    case 7:
      return LocalStop{d.epoch()};
    case 8: {
      ToolReply t;
      t.request_id = d.epoch();
      t.key = get_participant_key(d);
      t.epoch = d.epoch();
      t.json = get_json_rest(d);
      if (!qz_stream::session_tools::tool_records().reply_parses(t.json)) refuse();
      return t;
    }
    case 11: {
      ClipboardChanged c;
      c.epoch = d.epoch();
      c.text = get_clipboard_rest(d);
      return c;
    }
    case 12: {
      EncodeStats s;
      s.epoch = d.epoch();
      s.sequence = d.epoch();
      s.source_end_ms = d.epoch();
      s.interval_ms = d.epoch();
      s.frames = d.u64();
      s.encode_ns = d.u64();
      if (!s.valid()) refuse();
      return s;
    }
    default:
      refuse();
  }
}

std::uint8_t event_kind(const WorkerEvent& e) {
  static constexpr std::uint8_t kinds[] = {1, 2, 3, 5, 6, 7, 8, 11, 12};
  return kinds[e.index()];
}

void encode_event_body(Encoder& e, const WorkerEvent& event) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Ready>) {
          e.num(v.epoch);
          e.num(v.session);
          e.num(v.route);
          e.u8(v.session_kind);
          put_geometry(e, v.geometry);
          e.u8(v.codec);
          e.u8(v.chroma);
        } else if constexpr (std::is_same_v<V, Stopped>) {
          e.num(v.epoch);
          e.u8(v.reason);
        } else if constexpr (std::is_same_v<V, DesktopReadiness>) {
          e.num(v.epoch);
          e.num(v.session);
          e.u8(v.session_kind);
        } else if constexpr (std::is_same_v<V, RevokeReceipt>) {
          put_participant_key(e, v.key);
          e.num(v.epoch);
          e.num(v.stream);
        } else if constexpr (std::is_same_v<V, LocalStopParticipants>) {
          if (!valid_local_stop_keys(v.keys)) refuse();
          e.num(v.epoch);
          e.u8(static_cast<std::uint8_t>(v.keys.size()));
          for (const auto& k : v.keys) put_participant_key(e, k);
        } else if constexpr (std::is_same_v<V, LocalStop>) {
          e.num(v.epoch);
        } else if constexpr (std::is_same_v<V, ToolReply>) {
          e.num(v.request_id);
          put_participant_key(e, v.key);
          e.num(v.epoch);
          e.text(v.json);
        } else if constexpr (std::is_same_v<V, ClipboardChanged>) {
          if (v.text.size() > kMaxClipboardText) refuse();
          e.num(v.epoch);
          e.text(v.text);
        } else {
          if (!v.valid()) refuse();
          for (auto x : {v.epoch, v.sequence, v.source_end_ms, v.interval_ms, v.frames, v.encode_ns}) e.num(x);
        }
      },
      event);
}

void check_frame_payload(std::span<const std::uint8_t> payload, bool configured) {
  auto parsed = qz_proto::frame_payload::parse(payload);
  if (!parsed) refuse();
  if (configured && (!parsed->config || (payload[0] & 1) == 0)) refuse();
}

MediaPacket decode_media_body(Decoder& d, std::uint8_t kind) {
  switch (kind) {
    case 1: {
      VideoFrame v;
      v.epoch = d.epoch();
      v.frame_id = d.epoch();
      const auto len = get_payload_len(d);
      auto body = d.take(len);
      check_frame_payload(body, false);
      v.payload.assign(body.begin(), body.end());
      return v;
    }
    case 2: {
      CursorPacket c;
      c.epoch = d.epoch();
      const auto len = d.u32();
      if (len < 8 || len > kMaxCursorRecord) refuse();
      auto body = d.take(len);
      if (!valid_cursor(body)) refuse();
      c.record.assign(body.begin(), body.end());
      return c;
    }
    case 3: {
      ConfiguredKeyframe k;
      k.epoch = d.epoch();
      k.frame_id = d.epoch();
      k.geometry = get_geometry(d);
      const auto len = get_payload_len(d);
      auto body = d.take(len);
      check_frame_payload(body, true);
      k.payload.assign(body.begin(), body.end());
      return k;
    }
    default:
      refuse();
  }
}

void put_payload(Encoder& e, const std::vector<std::uint8_t>& payload, bool configured) {
  if (payload.empty() || payload.size() > kMaxPayload) refuse();
  check_frame_payload(payload, configured);
  e.num(static_cast<std::uint32_t>(payload.size()));
  e.bytes(payload);
}

void encode_media_body(Encoder& e, const MediaPacket& packet) {
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if (p.epoch == 0) refuse();
        e.num(p.epoch);
        if constexpr (std::is_same_v<P, VideoFrame>) {
          if (p.frame_id == 0) refuse();
          e.num(p.frame_id);
          put_payload(e, p.payload, false);
        } else if constexpr (std::is_same_v<P, CursorPacket>) {
          if (p.record.size() < 8 || p.record.size() > kMaxCursorRecord || !valid_cursor(p.record)) refuse();
          e.num(static_cast<std::uint32_t>(p.record.size()));
          e.bytes(p.record);
        } else {
          if (p.frame_id == 0) refuse();
          e.num(p.frame_id);
          put_geometry(e, p.geometry);
          put_payload(e, p.payload, true);
        }
      },
      packet);
}

std::uint8_t media_kind(const MediaPacket& p) { return static_cast<std::uint8_t>(p.index() + 1); }

std::vector<std::uint8_t> with_length(std::vector<std::uint8_t> message) {
  std::vector<std::uint8_t> out(4 + message.size());
  const auto n = static_cast<std::uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::memcpy(out.data() + 4, message.data(), message.size());
  return out;
}

std::uint32_t read_length(int fd) {
  std::array<std::uint8_t, 4> b{};
  qz_host::worker::fdio::read_exact(fd, b);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

}  // namespace

qz_base::IoError invalid() { return qz_base::IoError(qz_base::IoKind::InvalidData, "invalid media IPC message"); }

bool valid_geometry(const CaptureGeometry& g) {
  return valid_pair(g.source_width, g.source_height) && valid_pair(g.output_width, g.output_height) &&
         valid_pair(g.encoded_width, g.encoded_height);
}

bool valid_config(const WorkerConfig& c) {
  if (c.codec > 3 || c.chroma > 4) return false;
  if (c.viewport_width < 2 || c.viewport_width > 8192 || c.viewport_height < 2 || c.viewport_height > 8192) return false;
  if (c.frame_rate < 1 || c.frame_rate > 240) return false;
  if (c.bitrate < 1 || c.bitrate > 500'000'000) return false;
  if (c.encoder_preference != 0 && c.encoder_preference != 1 && c.encoder_preference != 4) return false;
  if (c.selection && c.encoder_preference != 0) return false;
  for (const auto& x : c.exclusions) {
    if (x && !valid_exclusion(*x)) return false;
  }
  return true;
}

bool valid_user_sid(std::string_view sid) {
  if (sid.size() > 184) return false;
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    const auto dash = sid.find('-', from);
    parts.push_back(sid.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from));
    if (dash == std::string_view::npos) break;
    from = dash + 1;
  }
  if (parts.size() != 8) return false;
  if (parts[0] != "S" || parts[1] != "1" || parts[2] != "5" || parts[3] != "21") return false;
  for (std::size_t i = 4; i < 8; ++i) {
    const auto p = parts[i];
    if (p.empty() || p.size() > 10) return false;
    if (p.size() > 1 && p[0] == '0') return false;
    std::uint64_t v = 0;
    for (char ch : p) {
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
  }
  return true;
}

bool valid_worker_nonce(std::string_view nonce) {
  return nonce.size() == 32 &&
         std::all_of(nonce.begin(), nonce.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool valid_local_stop_keys(std::span<const ParticipantKey> keys) {
  if (keys.empty() || keys.size() > 20) return false;
  std::set<ParticipantKey> seen;
  for (const auto& k : keys) {
    if (!k.valid()) return false;
    if (k.machine_generation != keys[0].machine_generation || k.group_generation != keys[0].group_generation)
      return false;
    if (!seen.insert(k).second) return false;
  }
  return true;
}

bool valid_viewport_envelope(std::uint32_t width, std::uint32_t height) {
  return width >= 2 && width <= 8192 && height >= 2 && height <= 8192;
}

bool valid_cursor(std::span<const std::uint8_t> record) {
  if (record.size() < 8 || record.size() > kMaxCursorRecord) return false;
  const std::uint32_t body = std::uint32_t{record[4]} << 24 | std::uint32_t{record[5]} << 16 |
                             std::uint32_t{record[6]} << 8 | std::uint32_t{record[7]};
  if (body != record.size() - 8) return false;
  auto msg = qz_proto::cursor::decode(record);
  if (!msg) return false;
  if (std::holds_alternative<qz_proto::cursor::Hidden>(*msg)) return true;
  const auto* shape = std::get_if<qz_proto::cursor::Shape>(&*msg);
  if (!shape) return false;
  if (shape->width < 1 || shape->width > 256 || shape->height < 1 || shape->height > 256) return false;
  if (shape->hot_x >= shape->width || shape->hot_y >= shape->height) return false;
  if (shape->pixels.size() != std::size_t{shape->width} * shape->height * 4) return false;
  return shape->id ==
         qz_proto::cursor::shape_id(shape->width, shape->height, shape->hot_x, shape->hot_y, shape->pixels);
}

bool valid_input(const InputEvent& e) {
  switch (e.type) {
    case InputEvent::Type::Key:
      return e.usage >= 4 && e.usage <= 231;
    case InputEvent::Type::Pointer:
      return true;
    case InputEvent::Type::Button:
      return e.button >= 1 && e.button <= 3;
    case InputEvent::Type::Wheel:
      return e.delta >= -1200 && e.delta <= 1200;
    default:
      return false;
  }
}

std::optional<std::uint8_t> parse_stop_reason(std::uint8_t value) {
  if (value < 1 || value > 5) return std::nullopt;
  return value;
}

std::size_t record_limit(std::uint8_t large_kind, std::uint8_t version, std::uint8_t kind) {
  if (version != kVersion) return kSmallLimit;
  if (kind == large_kind) return kToolLimit;
  if ((large_kind == 24 && kind == 26) || (large_kind == 8 && kind == 11)) return kClipboardLimit;
  return kSmallLimit;
}

namespace {

// Commands (large kind 24) and events (large kind 8) share their framing checks.
template <class T, class Body>
T decode_record(std::span<const std::uint8_t> message, std::uint8_t large_kind, Body body) {
  if (message.size() < 2 || message[0] != kVersion) refuse();
  if (message.size() > record_limit(large_kind, message[0], message[1])) refuse();
  Decoder d{message, 2};
  T out = body(d, message[1]);
  d.finish();
  return out;
}

// Encodes, checks the kind's limit and reads the result back before anything may be sent.
template <class T, class Body, class Check>
std::vector<std::uint8_t> encode_record(const T& value, std::uint8_t kind, std::uint8_t large_kind, Body body,
                                        Check check) {
  Encoder e = start(kind);
  body(e, value);
  if (e.out.size() > record_limit(large_kind, kVersion, kind)) refuse();
  (void)check(e.out);
  return std::move(e.out);
}

}  // namespace

std::vector<std::uint8_t> encode_worker_command(const WorkerCommand& command) {
  return encode_record(command, command_kind(command), 24, encode_command_body,
                       [](const auto& b) { return decode_worker_command(b); });
}

WorkerCommand decode_worker_command(std::span<const std::uint8_t> message) {
  return decode_record<WorkerCommand>(message, 24, decode_command_body);
}

std::vector<std::uint8_t> encode_worker_event(const WorkerEvent& event) {
  return encode_record(event, event_kind(event), 8, encode_event_body,
                       [](const auto& b) { return decode_worker_event(b); });
}

WorkerEvent decode_worker_event(std::span<const std::uint8_t> message) {
  return decode_record<WorkerEvent>(message, 8, decode_event_body);
}

std::vector<std::uint8_t> encode_worker_event_frame(const WorkerEvent& event) {
  return with_length(encode_worker_event(event));
}
std::vector<std::uint8_t> encode_worker_command_frame(const WorkerCommand& command) {
  return with_length(encode_worker_command(command));
}

std::vector<std::uint8_t> encode_media(const MediaPacket& packet) {
  Encoder e = start(media_kind(packet));
  encode_media_body(e, packet);
  if (e.out.size() > kMediaLimit) refuse();
  return std::move(e.out);
}

MediaPacket decode_media(std::span<const std::uint8_t> message) {
  if (message.size() < 2 || message[0] != kVersion || message.size() > kMediaLimit) refuse();
  Decoder d{message, 2};
  auto out = decode_media_body(d, message[1]);
  d.finish();
  return out;
}

std::vector<std::uint8_t> encode_media_frame(const MediaPacket& packet) { return with_length(encode_media(packet)); }

std::vector<std::uint8_t> read_worker_record(int fd, std::uint8_t large_kind) {
  const std::uint32_t len = read_length(fd);
  if (len < 2) refuse();
  std::array<std::uint8_t, 2> head{};
  qz_host::worker::fdio::read_exact(fd, head);
  if (len > record_limit(large_kind, head[0], head[1])) refuse();
  std::vector<std::uint8_t> message(len, 0);
  message[0] = head[0];
  message[1] = head[1];
  qz_host::worker::fdio::read_exact(fd, std::span(message).subspan(2));
  return message;
}

WorkerCommand read_worker_command(int fd) { return decode_worker_command(read_worker_record(fd, 24)); }
WorkerEvent read_worker_event(int fd) { return decode_worker_event(read_worker_record(fd, 8)); }

MediaPacket read_media_packet(int fd) {
  const std::uint32_t len = read_length(fd);
  if (len < 2 || len > kMediaLimit) refuse();
  std::vector<std::uint8_t> message(len, 0);
  qz_host::worker::fdio::read_exact(fd, message);
  return decode_media(message);
}

void write_worker_command(int fd, const WorkerCommand& command, std::optional<qz_base::Instant> deadline) {
  qz_host::worker::fdio::write_all(fd, encode_worker_command_frame(command), deadline);
}

void write_media_packet(int fd, const MediaPacket& packet, std::optional<qz_base::Instant> deadline) {
  qz_host::worker::fdio::write_all(fd, encode_media_frame(packet), deadline);
}

}  // namespace qz_stream::windows_media_ipc
