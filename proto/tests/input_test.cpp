// The input batch reader and the epoch input batch reader, over hand-written records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "proto/desktop_epoch.hpp"
#include "proto/input.hpp"

namespace {

using namespace qz_proto::input;
using qz_proto::desktop_epoch::EpochBatchError;
using qz_proto::desktop_epoch::EpochInputBatch;
using Bytes = std::vector<std::uint8_t>;

Bytes header(std::uint8_t count) { return {0x5A, 0x49, 0x00, count}; }

void item(Bytes& b, std::uint8_t type, Bytes value) {
  b.push_back(type);
  b.push_back(static_cast<std::uint8_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
}

Bytes le(std::uint64_t v, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes key_value(std::uint16_t usage, std::uint8_t pressed, std::uint64_t t) { return cat({le(usage, 2), {pressed}, le(t, 8)}); }

TEST(InputBatch, EveryKindReadsItsFieldsInWireOrder) {
  Bytes b = header(12);
  item(b, 1, cat({le(100, 2), le(65535, 2), le(0x1122334455667788, 8)}));
  item(b, 2, cat({le(0xFFFF, 2), le(0x8000, 2), le(5, 8)}));  // -1, -32768
  item(b, 3, cat({{4, 7}, le(10, 2), le(20, 2), le(6, 8)}));  // pressed byte 7 reads as pressed
  item(b, 4, cat({le(120, 2), le(0xFF88, 2), le(7, 8)}));     // dy -120
  item(b, 5, key_value(0x04, 1, 8));
  item(b, 6, cat({{1}, le(300, 2), le(400, 2)}));
  item(b, 7, le(9, 8));
  item(b, 8, cat({{2}, le(10, 8)}));
  item(b, 9, cat({{3}, le(11, 8)}));
  item(b, 10, cat({{1}, le(0xA55A, 2), le(0xFFFE, 2), le(2, 2), le(3, 2), le(4, 2), {200, 201}, le(12, 8)}));
  item(b, 11, cat({le(1, 2), le(2, 2), le(65535, 2), le(0xFFFD, 2), le(5, 2), le(6, 2), {1, 0x0F}, le(13, 8)}));
  item(b, 12, cat({{1, 1}, le(14, 8)}));
  auto got = decode_batch(b);
  ASSERT_TRUE(got);
  const std::vector<InputMsg> want{
      MouseMoveAbs{100, 65535, 0x1122334455667788},
      MouseMoveRel{-1, -32768, 5},
      MouseButton{4, true, 10, 20, 6},
      MouseWheel{120, -120, 7},
      Key{0x04, true, 8},
      CursorMode{true, 300, 400},
      NextInputSource{9},
      GamepadConnect{2, 10},
      GamepadDisconnect{3, 11},
      GamepadReport{1, 0xA55A, -2, 2, 3, 4, 200, 201, 12},
      Pen{1, 2, 65535, -3, 5, 6, true, true, true, true, true, 13},
      GamepadConnectTyped{1, GamepadKind::DualShock4, 14},
  };
  EXPECT_EQ(*got, want);
}

TEST(InputBatch, PenFlagsCountOnlyWhileInRange) {
  struct Case {
    std::uint8_t flags;
    bool in_range, barrel, barrel2, eraser;
  };
  for (const Case& c : {Case{0x0E, false, false, false, false}, Case{0x0F, true, true, true, true},
                        Case{0x03, true, true, false, false}, Case{0xF9, true, false, false, true}}) {
    Bytes b = header(1);
    item(b, 11, cat({Bytes(12, 0), {0, c.flags}, le(1, 8)}));
    auto got = decode_batch(b);
    ASSERT_TRUE(got && got->size() == 1);
    const Pen& p = std::get<Pen>((*got)[0]);
    EXPECT_EQ((std::array{p.in_range, p.barrel, p.barrel2, p.eraser}),
              (std::array{c.in_range, c.barrel, c.barrel2, c.eraser}))
        << "flags " << int(c.flags);
  }
}

TEST(InputBatch, BadItemsAreSkippedButBadFramingRefusesTheBatch) {
  const Bytes key = key_value(0x2C, 0, 1);
  struct Case {
    const char* what;
    Bytes batch;
    std::optional<std::size_t> events;  // nullopt: refused
  };
  Bytes unknown_between = header(3);
  item(unknown_between, 5, key);
  item(unknown_between, 13, {1, 2, 3, 4});
  item(unknown_between, 5, key);
  Bytes wrong_len = header(2);
  item(wrong_len, 5, cat({key, {0}}));
  item(wrong_len, 5, key);
  Bytes bad_kind = header(2);
  item(bad_kind, 12, cat({{0, 2}, le(1, 8)}));
  item(bad_kind, 0, {});
  Bytes second_runs_over = header(2);
  item(second_runs_over, 5, key);
  item(second_runs_over, 5, key);
  second_runs_over[second_runs_over.size() - 12] = 12;  // declares one byte more than it holds
  Bytes trailing = header(1);
  item(trailing, 5, key);
  trailing.push_back(0xEE);
  Bytes half_header = header(2);
  item(half_header, 5, key);
  half_header.push_back(5);

  const std::vector<Case> cases{
      {"header only, count 0", header(0), 0},
      {"count 0 ignores what follows", cat({header(0), {1, 2, 3}}), 0},
      {"count 3 without items", header(3), std::nullopt},
      {"three bytes", {0x5A, 0x49, 0x00}, std::nullopt},
      {"wrong magic", {0x49, 0x5A, 0x00, 0x00}, std::nullopt},
      {"version 1", {0x5A, 0x49, 0x01, 0x00}, std::nullopt},
      {"unknown type between two keys", unknown_between, 2},
      {"key of length 12 is skipped", wrong_len, 1},
      {"gamepad kind 2 and type 0 are skipped", bad_kind, 0},
      {"second item runs past the end", second_runs_over, std::nullopt},
      {"item header cut in half", half_header, std::nullopt},
      {"trailing byte is ignored", trailing, 1},
  };
  for (const Case& c : cases) {
    auto got = decode_batch(c.batch);
    if (!c.events) {
      EXPECT_FALSE(got) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(got->size(), *c.events) << c.what;
    }
  }
}

Bytes epoch_record(std::uint64_t epoch, std::uint64_t seq, const Bytes& inner, std::optional<std::uint16_t> len = {}) {
  return cat({{0x5A, 0x45, 0x01}, le(epoch, 8), le(seq, 8), le(len.value_or(inner.size()), 2), inner});
}

TEST(EpochInputBatch, GoldenRecordDecodesToAViewOfItsBatch) {
  Bytes inner = header(1);
  item(inner, 5, key_value(0x04, 1, 77));
  const Bytes rec = epoch_record(0x0102030405060708, 42, inner);
  ASSERT_EQ(rec.size(), 21 + inner.size());
  const Bytes head(rec.begin(), rec.begin() + 21);
  const Bytes want{0x5A, 0x45, 0x01, 8, 7, 6, 5, 4, 3, 2, 1, 42, 0, 0, 0, 0, 0, 0, 0, 17, 0};
  EXPECT_EQ(head, want);
  auto got = EpochInputBatch::decode(rec);
  ASSERT_TRUE(std::holds_alternative<EpochInputBatch>(got));
  const auto& b = std::get<EpochInputBatch>(got);
  EXPECT_EQ(b.epoch, 0x0102030405060708u);
  EXPECT_EQ(b.last_sequence, 42u);
  EXPECT_EQ(b.batch.data(), rec.data() + 21) << "the batch is a view, not a copy";
  EXPECT_EQ(Bytes(b.batch.begin(), b.batch.end()), inner);
}

TEST(EpochInputBatch, Refusals) {
  Bytes key_batch = header(1);
  item(key_batch, 5, key_value(0x04, 1, 1));
  Bytes runs_over = key_batch;
  runs_over[5] = 12;
  Bytes trailing = key_batch;
  trailing.push_back(0);
  Bytes only_unknown = header(1);
  item(only_unknown, 13, {1});
  // An inner batch of exactly 8192 bytes: 255 items, the last one padded out to fill it.
  Bytes big = header(255);
  for (int i = 0; i < 254; ++i) item(big, 13, Bytes(30, 0));
  item(big, 13, Bytes(8192 - big.size() - 2, 0));
  ASSERT_EQ(big.size(), 8192u);

  struct Case {
    const char* what;
    Bytes record;
    std::optional<EpochBatchError> error;  // nullopt: accepted
  };
  Bytes short_record = epoch_record(1, 1, key_batch);
  short_record.resize(20);
  Bytes wrong_magic = epoch_record(1, 1, key_batch);
  wrong_magic[1] = 0x49;
  Bytes wrong_version = epoch_record(1, 1, key_batch);
  wrong_version[2] = 0;
  const std::vector<Case> cases{
      {"valid", epoch_record(1, 1, key_batch), std::nullopt},
      {"inner batch of exactly 8192 bytes", epoch_record(3, 4, big), std::nullopt},
      {"unknown items still form a valid batch", epoch_record(1, 1, only_unknown), std::nullopt},
      {"20 bytes", short_record, EpochBatchError::Invalid},
      {"wrong magic", wrong_magic, EpochBatchError::Invalid},
      {"version 0", wrong_version, EpochBatchError::Invalid},
      {"declared 8193 on a short record, epoch 0", epoch_record(0, 1, key_batch, 8193), EpochBatchError::TooLarge},
      {"declared length one short", epoch_record(1, 1, key_batch, static_cast<std::uint16_t>(key_batch.size() - 1)),
       EpochBatchError::Invalid},
      {"declared length one long", epoch_record(1, 1, key_batch, static_cast<std::uint16_t>(key_batch.size() + 1)),
       EpochBatchError::Invalid},
      {"empty inner batch", epoch_record(1, 1, {}), EpochBatchError::Invalid},
      {"epoch 0", epoch_record(0, 1, key_batch), EpochBatchError::Invalid},
      {"sequence 0", epoch_record(1, 0, key_batch), EpochBatchError::Invalid},
      {"inner count 0", epoch_record(1, 1, header(0)), EpochBatchError::Invalid},
      {"inner magic wrong", epoch_record(1, 1, {0x5A, 0x45, 0x00, 0x01, 7, 0}), EpochBatchError::Invalid},
      {"inner version 1", epoch_record(1, 1, {0x5A, 0x49, 0x01, 0x01, 7, 0}), EpochBatchError::Invalid},
      {"last item runs past the batch", epoch_record(1, 1, runs_over), EpochBatchError::Invalid},
      {"a byte after the last item", epoch_record(1, 1, trailing), EpochBatchError::Invalid},
  };
  for (const Case& c : cases) {
    auto got = EpochInputBatch::decode(c.record);
    if (!c.error) {
      EXPECT_TRUE(std::holds_alternative<EpochInputBatch>(got)) << c.what;
    } else {
      ASSERT_TRUE(std::holds_alternative<EpochBatchError>(got)) << c.what;
      EXPECT_EQ(std::get<EpochBatchError>(got), *c.error) << c.what;
    }
  }
}

TEST(EpochInputBatch, TheWriterRefusesWhatTheReaderRefusesAndWritesWhatItReads) {
  Bytes key_batch = header(1);
  item(key_batch, 5, key_value(0x04, 1, 1));
  Bytes trailing = key_batch;
  trailing.push_back(0);
  Bytes big = header(255);
  for (int i = 0; i < 254; ++i) item(big, 13, Bytes(30, 0));
  item(big, 13, Bytes(8192 - big.size() - 2, 0));
  Bytes too_big = big;
  too_big.push_back(0);
  struct Case {
    const char* what;
    Bytes inner;
    std::uint64_t epoch, seq;
    std::optional<EpochBatchError> error;
  };
  const std::vector<Case> cases{
      {"one key", key_batch, 7, 9, std::nullopt},
      {"exactly 8192 bytes", big, 1, 1, std::nullopt},
      {"8193 bytes, epoch 0: size first", too_big, 0, 1, EpochBatchError::TooLarge},
      {"epoch 0", key_batch, 0, 1, EpochBatchError::Invalid},
      {"sequence 0", key_batch, 1, 0, EpochBatchError::Invalid},
      {"count 0", header(0), 1, 1, EpochBatchError::Invalid},
      {"three bytes", {0x5A, 0x49, 0x00}, 1, 1, EpochBatchError::Invalid},
      {"trailing byte", trailing, 1, 1, EpochBatchError::Invalid},
  };
  for (const Case& c : cases) {
    Bytes out{0xEE};
    auto err = EpochInputBatch{c.inner, c.epoch, c.seq}.encode(out);
    EXPECT_EQ(err, c.error) << c.what;
    if (c.error) {
      EXPECT_EQ(out, Bytes{0xEE}) << c.what << ": a refused record leaves the buffer alone";
    } else {
      EXPECT_EQ(out, epoch_record(c.epoch, c.seq, c.inner)) << c.what;
      EXPECT_TRUE(std::holds_alternative<EpochInputBatch>(EpochInputBatch::decode(out))) << c.what;
    }
  }
}

TEST(InputBatch, TheWriterWritesEveryKindAsTheReaderReadsIt) {
  Pen pen_out_of_range{1, 2, 3, -4, -5, -6, true, false, true, true, true, 7};
  Pen pen_in_range{1, 2, 3, -4, -5, -6, false, true, true, false, true, 8};
  const std::vector<InputMsg> msgs = {
      MouseMoveAbs{65535, 1, 1},        MouseMoveRel{-300, 200, 2},  MouseButton{4, true, 10, 20, 3},
      MouseWheel{-120, 240, 4},         pen_in_range,                 Key{0xE1, true, 5},
      CursorMode{true, 6, 7},           NextInputSource{8},           GamepadConnect{3, 9},
      GamepadConnectTyped{2, GamepadKind::DualShock4, 10},            GamepadDisconnect{1, 11},
      GamepadReport{0, 0xBEEF, -1, 2, -3, 4, 255, 1, 12},
  };
  Bytes out{1, 2, 3};
  encode_batch(msgs, out);
  auto back = decode_batch(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, msgs);

  // Three keys: 4 header bytes and three items of 13.
  const std::vector<InputMsg> keys = {Key{4, true, 0}, Key{4, false, 0}, Key{5, true, 0}};
  encode_batch(keys, out);
  EXPECT_EQ(out.size(), 43u);
  Bytes want = header(3);
  item(want, 5, key_value(4, 1, 0));
  item(want, 5, key_value(4, 0, 0));
  item(want, 5, key_value(5, 1, 0));
  EXPECT_EQ(out, want);

  // Out of range the side buttons and eraser are not sent.
  encode_batch(std::vector<InputMsg>{pen_out_of_range}, out);
  EXPECT_EQ(out[4 + 2 + 13], 0);
  auto pen = std::get<Pen>(decode_batch(out)->at(0));
  EXPECT_FALSE(pen.barrel || pen.barrel2 || pen.eraser || pen.in_range);
  EXPECT_TRUE(pen.tip);

  std::vector<InputMsg> many(255, InputMsg{NextInputSource{1}});
  encode_batch(many, out);
  EXPECT_EQ(out[3], 255);
  EXPECT_EQ(decode_batch(out)->size(), 255u);
  EXPECT_DEATH(
      {
        std::vector<InputMsg> too_many(256, InputMsg{NextInputSource{1}});
        encode_batch(too_many, out);
      },
      "input batch too large");
}

TEST(InputBatch, NormalisedPositionsCoverThePictureEdgeToEdge) {
  using P = std::optional<std::pair<std::uint16_t, std::uint16_t>>;
  struct Case {
    double x, y, w, h;
    P want;
  } cases[] = {
      {0, 0, 1920, 1080, P({0, 0})},
      {1920, 1080, 1920, 1080, P({65535, 65535})},
      {960, 540, 1920, 1080, P({32768, 32768})},  // 32767.5 rounds up
      {1920.5, 0, 1920, 1080, std::nullopt},
      {0, 1080.1, 1920, 1080, std::nullopt},
      {-0.1, 0, 1920, 1080, std::nullopt},
      {0, 0, 0, 1080, std::nullopt},
      {0, 0, 1920, -1, std::nullopt},
      {std::nan(""), 0, 1920, 1080, std::nullopt},
      {1, 1, 3, 3, P({21845, 21845})},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.x, c.y, c.w, c.h), c.want) << c.x << "," << c.y;
}

}  // namespace
