// The outbound stream on an injected clock: a packet in every slot for the whole call, numbered
// and stamped as it leaves (so a healed delay leaves no gap), and which frames are pauses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "larkspindle/telephony/rtp.h"
#include "larkspindle/telephony/rtp_pacer.h"
#include "larkspindle/telephony/timing_policy.h"

namespace larkspindle::telephony {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr milliseconds kPtime{20};
constexpr std::size_t kSamples = 160;  // 20 ms at 8 kHz
const base::MonoTime t0 = base::MonoTime{} + std::chrono::hours(1);

// The frame numbered `n` of the pipeline's audio, as a payload that names it.
std::vector<std::uint8_t> payload_of(int n) {
  std::vector<std::uint8_t> p(kSamples, 0x55);
  p[0] = static_cast<std::uint8_t>(n >> 8);
  p[1] = static_cast<std::uint8_t>(n);
  return p;
}
const std::vector<std::uint8_t> kSilence(kSamples, 0xFF);  // µ-law silence

struct Input {
  base::MonoTime at;  // when the pipeline hands it over
  int number;
  bool silent = false;  // a pause: may be left out to heal a standing delay
  // The receive side read the caller's packet late, the gateway's workers held up since then
  // (the pacer ran on): reported with the frame, as the media loop does.
  std::optional<base::MonoTime> held_since = std::nullopt;
};

struct Sent {
  base::MonoTime at;
  RtpPacket packet;
  int number() const {  // -1: the stream's own silence
    if (packet.payload == kSilence) return -1;
    return (packet.payload[0] << 8) | packet.payload[1];
  }
};

// A hold-up of the whole gateway: from `since` until `until` nothing of it ran, the pacer
// included; the receive side reports it with the first audio it held.
struct Stop {
  base::MonoTime since;
  base::MonoTime until;
};

// Drives `stream` as the pacer and the media loop do, on an injected clock, from `start` (the
// stream's first slot) until `end`:
// each input is pushed at its time, the stream is due at the times it asks for, and during a stop
// the pacer wakes only when it ends (a stop's report comes before the first input pushed after
// it). Returns what went on the wire, and when.
std::vector<Sent> drive(OutboundStream& stream, const std::vector<Input>& in, base::MonoTime end,
                        const std::vector<Stop>& stops = {}, base::MonoTime start = t0) {
  std::vector<Sent> out;
  auto wake = [&](base::MonoTime at) {
    for (const Stop& s : stops) {
      if (at >= s.since && at < s.until) return s.until;
    }
    return at;
  };
  base::MonoTime armed = start;
  base::MonoTime now = start;
  std::size_t next_in = 0;
  std::size_t reported = 0;
  std::vector<std::uint8_t> bytes;
  while (armed < end) {
    if (next_in < in.size() && in[next_in].at <= std::max(now, wake(armed))) {
      const Input& i = in[next_in++];
      now = std::max(now, i.at);
      const auto report = [&](base::MonoTime since) {
        const auto back = stream.overdue(since, now);
        if (back > std::chrono::nanoseconds::zero() && !stream.open()) {
          armed -= std::chrono::duration_cast<base::MonoTime::duration>(back);
        }
      };
      for (; reported < stops.size() && stops[reported].until <= now; ++reported) {
        report(stops[reported].since);
      }
      if (i.held_since) report(*i.held_since);
      const auto r = stream.push(payload_of(i.number), i.silent, now);
      if (r.slot) armed = *r.slot;
      continue;
    }
    now = std::max(now, wake(armed));
    const auto d = stream.due(armed, now, bytes);
    if (d.sent) {
      auto p = RtpPacket::parse(bytes);
      EXPECT_TRUE(p);
      if (p) out.push_back({now, std::move(*p)});
    }
    armed = d.next;
  }
  return out;
}

OutboundStream make_stream(std::uint16_t first_sequence = 65'500,
                           std::uint32_t first_timestamp = 0xFFFF'F000u) {
  return OutboundStream(microseconds(kPtime), 250,
                        RtpNumbering(0, 0x1234, first_sequence, first_timestamp, 160), kSilence);
}

// What every outbound stream shows on the wire: a packet in every slot (none skipped, none
// extra), consecutive sequence numbers, timestamps one frame apart, the marker bit on the first
// packet only.
// `longest`: the longest wait between two packets (a slot that waited for late audio).
void expect_unbroken(const std::vector<Sent>& out, const std::string& name,
                     base::MonoTime::duration longest = kPtime * 3 / 2) {
  ASSERT_GE(out.size(), 2u) << name;
  EXPECT_TRUE(out[0].packet.marker) << name;
  for (std::size_t k = 1; k < out.size(); ++k) {
    const RtpPacket& a = out[k - 1].packet;
    const RtpPacket& b = out[k].packet;
    ASSERT_EQ(b.sequence, static_cast<std::uint16_t>(a.sequence + 1)) << name << " " << k;
    ASSERT_EQ(b.timestamp, a.timestamp + 160u) << name << " " << k;
    EXPECT_FALSE(b.marker) << name << " " << k;
    EXPECT_LE(out[k].at - out[k - 1].at, longest) << name << " " << k;
  }
  // As many packets as slots: within the grid's steps of one per packet time.
  const double slots = std::chrono::duration<double>(out.back().at - out.front().at) /
                       std::chrono::duration<double>(kPtime);
  EXPECT_NEAR(static_cast<double>(out.size() - 1), slots, slots * 0.03 + 1) << name;
}

// Where each numbered frame went out, by its number.
std::vector<std::optional<base::MonoTime>> sent_at(const std::vector<Sent>& out, int frames) {
  std::vector<std::optional<base::MonoTime>> at(static_cast<std::size_t>(frames));
  for (const Sent& s : out) {
    const int n = s.number();
    if (n < 0) continue;
    EXPECT_LT(n, frames);
    EXPECT_FALSE(at[static_cast<std::size_t>(n)]) << "frame " << n << " sent twice";
    at[static_cast<std::size_t>(n)] = s.at;
  }
  return at;
}

// A bot's 2 s reply made at once, 3 s of silence in the pipeline, a second reply made in real
// time (with ±3 ms of jitter): a packet in every slot, silence in the pause, no break in the
// numbers or timestamps. The first reply's end is followed by silence at once (a listener that
// releases a frame only when more come plays it whole), and the second reply, whose frames come
// up to half a packet time after their slot, plays without silence between its frames.
TEST(OutboundStream, AReplyAPauseAndASecondReplyGoOutInEverySlot) {
  std::vector<Input> in;
  in.reserve(200);
  const auto first_at = t0 + milliseconds(50);
  for (int k = 0; k < 100; ++k) in.push_back({first_at, k});
  // The first reply has played out about 2 s after it came; 3 s of silence in the pipeline.
  const auto second_at = first_at + std::chrono::seconds(2) + std::chrono::seconds(3);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> jitter(-3000, 3000);
  for (int k = 0; k < 100; ++k) {
    in.push_back({second_at + k * kPtime + microseconds(jitter(rng)), 100 + k});
  }
  OutboundStream stream = make_stream();
  const auto out = drive(stream, in, second_at + std::chrono::seconds(3));
  expect_unbroken(out, "two replies");

  // Every frame once, in order; silence only before the first reply and between the two.
  std::vector<int> numbers;
  numbers.reserve(out.size());
  for (const Sent& s : out) numbers.push_back(s.number());
  const auto first = std::find(numbers.begin(), numbers.end(), 0);
  const auto end_first = std::find(numbers.begin(), numbers.end(), 99);
  const auto second = std::find(numbers.begin(), numbers.end(), 100);
  const auto end_second = std::find(numbers.begin(), numbers.end(), 199);
  ASSERT_TRUE(first != numbers.end() && end_first != numbers.end() && second != numbers.end() &&
              end_second != numbers.end());
  for (auto it = first; it <= end_first; ++it) EXPECT_EQ(*it, it - first);
  for (auto it = second; it <= end_second; ++it) EXPECT_EQ(*it, 100 + (it - second));
  EXPECT_TRUE(std::all_of(end_first + 1, second, [](int n) { return n == -1; }));
  EXPECT_TRUE(std::all_of(end_second + 1, numbers.end(), [](int n) { return n == -1; }));
  // The pause is kept on the wire: 3 s of it, in silence packets.
  EXPECT_NEAR(static_cast<double>(second - end_first - 1), 150.0, 3.0);
  const auto at = [&](std::vector<int>::const_iterator it) {
    return out[static_cast<std::size_t>(it - numbers.cbegin())].at;
  };
  // Silence follows each reply's last frame within a packet time and a half.
  EXPECT_LE(at(end_first + 1) - at(end_first), kPtime * 3 / 2);
  EXPECT_LE(at(end_second + 1) - at(end_second), kPtime * 3 / 2);
  // Each reply starts as it comes (a quarter of a packet time after a silence packet at most):
  // the grid moves from the silence's to the audio's. The second reply's frames wait at most a
  // packet time and its jitter, and within a second the grid is on its audio.
  EXPECT_LE(at(first) - first_at, kPtime / 4);
  EXPECT_LE(at(second) - in[100].at, kPtime / 4);
  const auto sent = sent_at(out, 200);
  for (std::size_t k = 0; k < 100; ++k) {
    const auto& i = in[100 + k];
    const auto wait = *sent[100 + k] - i.at;
    EXPECT_GE(wait, base::MonoTime::duration::zero()) << k;
    EXPECT_LE(wait, kPtime + milliseconds(6)) << k;
    if (k >= 50) {
      EXPECT_LE(wait, milliseconds(8)) << k;
    }
  }
}

// Frames of an echo in real time (1.5 s of sound, 0.5 s of pause, over and over); the pipeline
// stalls for a second and then hands over what it held. The standing queue heals by leaving out
// pauses: every frame of sound still goes out, once and in order, and the wire shows no gap in
// the numbers or timestamps, and no slot without a packet.
struct Echo {
  std::vector<Input> in;
  std::vector<bool> sound;  // by frame number
};
Echo echo_with_stall(int frames, const std::function<bool(int)>& sound, int stall_at,
                     int stall_frames) {
  Echo e;
  const auto held_until = t0 + (stall_at + stall_frames) * kPtime + milliseconds(1);
  for (int k = 0; k < frames; ++k) {
    const auto due = t0 + k * kPtime + milliseconds(1);
    const bool held = k >= stall_at && k < stall_at + stall_frames;
    e.in.push_back({held ? held_until : due, k, !sound(k)});
    e.sound.push_back(sound(k));
  }
  return e;
}

// How late frame k went out after it came, for the sound frames from `from` on; the largest.
milliseconds worst_delay(const Echo& e, const std::vector<std::optional<base::MonoTime>>& sent,
                         int from, int to) {
  base::MonoTime::duration worst{};
  for (int k = from; k < to; ++k) {
    const auto i = static_cast<std::size_t>(k);
    if (!e.sound[i] || !sent[i]) continue;
    worst = std::max(worst, *sent[i] - (t0 + k * kPtime + milliseconds(1)));
  }
  return std::chrono::duration_cast<milliseconds>(worst);
}

TEST(OutboundStream, AHealedDelayLeavesNoGapAndNeverCutsSound) {
  const int frames = 1000;  // 20 s
  const auto speech = [](int k) { return k % 100 < 75; };
  const Echo e = echo_with_stall(frames, speech, 200, 50);
  OutboundStream stream = make_stream(100, 0);
  const auto out = drive(stream, e.in, t0 + frames * kPtime + milliseconds(500), {}, e.in[0].at);
  expect_unbroken(out, "heal");
  const auto sent = sent_at(out, frames);
  int left_out = 0;
  int last = -1;
  for (const Sent& s : out) {
    if (s.number() < 0) continue;
    EXPECT_GT(s.number(), last);  // in order
    last = s.number();
  }
  for (int k = 0; k < frames; ++k) {
    const auto i = static_cast<std::size_t>(k);
    if (e.sound[i]) {
      EXPECT_TRUE(sent[i]) << "a frame of sound left out: " << k;
    } else if (!sent[i]) {
      ++left_out;
    }
  }
  // A second of delay, healed out of the pauses: about 50 frames left out, none more than the
  // delay needed.
  EXPECT_GE(left_out, 45);
  EXPECT_LE(left_out, 51);
  EXPECT_LE(worst_delay(e, sent, 0, 200), milliseconds(2));
  EXPECT_GE(worst_delay(e, sent, 250, 300), milliseconds(900));
  EXPECT_LE(worst_delay(e, sent, frames - 200, frames), milliseconds(21));
}

// The whole gateway stops for 300 ms (its pacer too) during an echo: the pacer wakes late for
// the slot after the echo's last frame, and that slot waits for the held audio instead of
// filling with silence, so the held frames leave as soon as they come, a quarter of a packet time
// apart (not all together), and the stop does not stay in the call. A slot whose audio never comes
// gets silence after the wait.
TEST(OutboundStream, AudioTheWholeGatewayHeldUpCatchesUp) {
  const int frames = 300;
  const auto stop_from = t0 + 100 * kPtime + milliseconds(5);
  const auto stop_until = stop_from + milliseconds(300);
  std::vector<Input> in;
  std::vector<int> held;
  for (int k = 0; k < frames; ++k) {
    auto at = t0 + k * kPtime + milliseconds(1);
    if (at >= stop_from && at < stop_until) {
      // Read and through the pipeline a moment after the gateway runs again: the pacer, at a
      // real-time priority, is first.
      at = stop_until + microseconds(200 + 50 * static_cast<int>(held.size()));
      held.push_back(k);
    }
    in.push_back({at, k});
  }
  ASSERT_EQ(held.size(), 15u);
  OutboundStream stream = make_stream();
  const auto out =
      drive(stream, in, t0 + (frames + 20) * kPtime, {{stop_from, stop_until}}, in[0].at);
  const auto sent = sent_at(out, frames);
  const auto least_gap = kPtime * timing::kLeastGapPerMille / 1000;
  for (std::size_t j = 0; j < held.size(); ++j) {
    const auto i = static_cast<std::size_t>(held[j]);
    ASSERT_TRUE(sent[i]) << held[j];
    EXPECT_LE(*sent[i] - in[i].at, static_cast<int>(j) * least_gap + milliseconds(1)) << held[j];
  }
  for (std::size_t k = 1; k < out.size(); ++k) {
    EXPECT_GE(out[k].at - out[k - 1].at, least_gap) << k;
  }
  // No silence between the echo before the stop and the held audio: the listener's timeline did
  // not move on without it.
  std::vector<int> numbers;
  numbers.reserve(out.size());
  for (const Sent& s : out) numbers.push_back(s.number());
  const auto before = std::find(numbers.begin(), numbers.end(), held.front() - 1);
  const auto last_held = std::find(numbers.begin(), numbers.end(), held.back());
  EXPECT_TRUE(std::none_of(before, last_held, [](int n) { return n == -1; }));
  // After the stop, the echo is as early as before it.
  for (int k = held.back() + 50; k < frames; ++k) {
    const auto i = static_cast<std::size_t>(k);
    EXPECT_LE(*sent[i] - in[i].at, milliseconds(2)) << k;
  }
  // The stream goes on after the echo's end: silence after the slot's wait, in every slot.
  EXPECT_EQ(numbers.back(), -1);
  for (std::size_t k = 1; k < out.size(); ++k) {
    EXPECT_EQ(out[k].packet.sequence, static_cast<std::uint16_t>(out[k - 1].packet.sequence + 1));
  }
}

// An echo whose caller's packets the gateway's workers read late (a busy gateway: the receive
// side reports each hold-up of kHoldUp or more; the pacer runs on), now and then or all the time,
// in replies of 3 s with a second of nothing from the pipeline between them. Audio held up so
// leaves as soon as it comes, and the grid stays with the rest of the echo, whether the slot it
// was late for waited for it or silence took it first: no frame waits on a grid that moved later
// (under load the hold-ups would add up), yet no two packets leave closer than a quarter of a
// packet time (the packets read together behind a hold-up catch up, not in a burst), and no slot
// waits longer than its short wait and the longest hold-up of late (at a reply's end, too: the
// audio that stops there is not coming).
TEST(OutboundStream, TheWorkersHoldUpsMakeNeitherPairsNorHoles) {
  struct Row {
    const char* name;
    int held_per_mille;  // of the caller's packets
    int most_ms;         // how late the workers read one, at most
  };
  for (const Row& row :
       {Row{"rare, up to 25 ms", 30, 25}, Row{"often, up to 15 ms", 200, 15},
        Row{"often, up to 40 ms", 100, 40}, Row{"all the time, up to 25 ms", 1000, 25},
        Row{"all the time, up to 60 ms", 1000, 60}}) {
    const int frames = 1500;  // 30 s
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> per_mille(0, 999);
    std::uniform_int_distribution<int> hold_us(0, row.most_ms * 1000);
    std::uniform_int_distribution<int> jitter_us(0, 500);
    std::vector<Input> in;
    std::vector<base::MonoTime> came;
    base::MonoTime last_read = t0;
    for (int k = 0; k < frames; ++k) {
      // Replies of 3 s; the pipeline has nothing for the second after each.
      if (k >= 50 && k % 200 >= 150) continue;
      const auto at = t0 + k * kPtime + microseconds(jitter_us(rng));
      auto read = at;
      // The call's first second on an idle gateway: the grid starts on the echo.
      if (k >= 50 && per_mille(rng) < row.held_per_mille) read += microseconds(hold_us(rng));
      read = std::max(read, last_read);  // the socket is read in order
      last_read = read;
      const bool held = read - at >= timing::kHoldUp;
      in.push_back({read + microseconds(200), k, false,
                    held ? std::optional<base::MonoTime>(at) : std::nullopt});
      came.resize(static_cast<std::size_t>(k) + 1);
      came.back() = at;
    }
    OutboundStream stream = make_stream();
    const auto out = drive(stream, in, t0 + (frames + 10) * kPtime, {}, in[0].at);
    const auto least_gap = kPtime * timing::kLeastGapPerMille / 1000;
    const auto late_wait = kPtime * timing::kLateAudioPerMille / 1000;
    // No slot waits longer than its short wait and the longest hold-up of late.
    expect_unbroken(out, row.name, kPtime + late_wait + milliseconds(row.most_ms + 1));
    const auto sent = sent_at(out, frames);
    std::vector<base::MonoTime::duration> waits;
    for (const Input& i : in) {
      const auto k = static_cast<std::size_t>(i.number);
      ASSERT_TRUE(sent[k]) << row.name << " " << i.number;
      // Never later than the hold-up and the catching up behind it.
      EXPECT_LE(*sent[k] - came[k], milliseconds(row.most_ms) + least_gap + milliseconds(1))
          << row.name << " " << i.number;
      waits.push_back(*sent[k] - i.at);
    }
    // The grid stays with the echo: most frames leave as they come.
    std::sort(waits.begin(), waits.end());
    EXPECT_LE(waits[waits.size() / 2], kPtime / 4) << row.name;
    // No pairs.
    int pairs = 0;
    for (std::size_t k = 1; k < out.size(); ++k) pairs += out[k].at - out[k - 1].at < least_gap;
    EXPECT_EQ(pairs, 0) << row.name;
    // Silence amid a reply: a slot whose wait ran out before the held audio came. Rare.
    int silences = 0;
    for (const Sent& o : out) {
      const auto since = o.at - *sent[0];
      const auto frame = since / kPtime;
      silences += o.number() < 0 && frame >= 50 && frame % 200 < 149 && o.at < *sent.back();
    }
    EXPECT_LE(silences, 25) << row.name;  // of 40 to 1000 frames held up
  }
}

// An echo whose frames now and then come late and together with the frames after them (the
// pipeline's worker ran late, the gateway read the caller's packets in time: no hold-up is
// reported), later than the slot's short wait, so silence took the slot. The late frame leaves as
// it comes, and the frames that came with it were not late: they catch up a quarter of a packet
// time apart, and the echo is back at its level within a few packets, not a packet time later for
// the next second. So too when they come one after another, 100 µs apart, and the late one has
// left alone when the next comes. No pair, and no gap longer than a packet time and the lateness.
TEST(OutboundStream, FramesThatCameWithALateOneAreBackOnTheGridWithinAFewPackets) {
  struct Row {
    int late;  // how many packet times late: frames come in twos, threes, fours
    microseconds apart;
  };
  for (const Row row : {Row{1, microseconds(0)}, Row{2, microseconds(0)}, Row{3, microseconds(0)},
                        Row{1, microseconds(100)}, Row{3, microseconds(100)}}) {
    const int late = row.late;
    const std::string name = "late by " + std::to_string(late) + " packet times, " +
                             std::to_string(row.apart.count()) + " us apart";
    const int frames = 1000;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> jitter_us(0, 500);
    std::vector<Input> in;
    std::vector<base::MonoTime> came;
    std::vector<int> late_frames;
    for (int k = 0; k < frames; ++k) {
      came.push_back(t0 + k * kPtime + milliseconds(1) + microseconds(jitter_us(rng)));
      in.push_back({came.back(), k});
    }
    for (int k = 100; k + late < frames; k += 100) {
      // Frame k and those up to k + late are handed over together, as the last of them comes.
      for (int j = 0; j < late; ++j) {
        in[k + j].at = came[k + late] + j * row.apart;
      }
      in[k + late].at += late * row.apart;
      late_frames.push_back(k);
    }
    OutboundStream stream = make_stream();
    const auto out = drive(stream, in, t0 + (frames + 10) * kPtime, {}, in[0].at);
    expect_unbroken(out, name, (late + 1) * kPtime + milliseconds(1));
    const auto least_gap = kPtime * timing::kLeastGapPerMille / 1000;
    for (std::size_t k = 1; k < out.size(); ++k) {
      EXPECT_GE(out[k].at - out[k - 1].at, least_gap) << name << " " << k;
    }
    const auto sent = sent_at(out, frames);
    for (int k = 0; k < frames; ++k)
      ASSERT_TRUE(sent[static_cast<std::size_t>(k)]) << name << " " << k;
    const auto delay = [&](int k) { return *sent[static_cast<std::size_t>(k)] - came[k]; };
    // The echo's level: how long a frame on time waits for its slot.
    EXPECT_LE(delay(50), milliseconds(1)) << name;
    for (const int k : late_frames) {
      // The late frame leaves as it comes; those that came with it catch up...
      EXPECT_LE(delay(k), late * kPtime + milliseconds(1)) << name << " " << k;
      for (int j = 1; j <= late; ++j) {
        EXPECT_LE(*sent[static_cast<std::size_t>(k + j)] - in[k + j].at, j * least_gap)
            << name << " " << k + j;
      }
      // ...and a few packets on, the echo is back at its level.
      for (int j = late + 3; j < 100; ++j) {
        EXPECT_LE(delay(k + j), milliseconds(1)) << name << " " << k + j;
      }
    }
    if (late == 1) {
      // The grid is kept where it was, not a step earlier: the audio after the frame that came
      // with the late one comes before its slot again, and the slots that wait for late audio
      // are about those that silence took. (Frames catching up behind it step the grid earlier,
      // as any short backlog does.)
      EXPECT_LE(stream.tally().waits, stream.tally().silenced + late_frames.size()) << name;
    }
  }
}

// --- which frames are pauses ---------------------------------------------------------------------

// 20 ms frames at 8 kHz of speech at about -20 dBFS (two tones whose loudness moves with the
// syllables, 6 dB between the loudest and the quietest frame) in runs of `sound_s` seconds, and
// pauses of `pause_s` seconds, with noise of `noise_dbfs` throughout (none when it is -inf).
// With `quiet_dbfs`, every other syllable (200 ms) is that loud instead. `lead` s of pause
// come first. With `gate`, the noise comes and goes with the speech, as behind a noise gate or
// a codec that stops sending: digital silence, but for the last fifth of a pause's first frame
// (about 7 dB below the noise) and the rest of the pause.
struct Audio {
  std::vector<std::vector<float>> frames;
  std::vector<bool> sound;
};
Audio speech_with_noise(double seconds, double sound_s, double pause_s, double noise_dbfs,
                        double speech_dbfs = -20.0, unsigned seed = 9,
                        std::optional<double> quiet_dbfs = std::nullopt, double lead = 0,
                        bool gate = false) {
  Audio a;
  std::mt19937 rng(seed);
  const double noise_rms = std::isinf(noise_dbfs) ? 0.0 : std::pow(10.0, noise_dbfs / 20.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  // Mean square of the two tones at full envelope: (0.8² + 0.6²) / 2 = 0.5; the envelope's mean
  // square over a syllable is about 0.58.
  const auto amp_of = [](double dbfs) {
    return std::pow(10.0, dbfs / 20.0) / std::sqrt(0.5 * 0.58);
  };
  const auto total = static_cast<std::size_t>(seconds * 50);
  const double cycle = sound_s + pause_s;
  for (std::size_t f = 0; f < total; ++f) {
    std::vector<float> frame(kSamples);
    const double ft = static_cast<double>(f) * 0.02;
    const double in_cycle = ft < lead ? sound_s : std::fmod(ft - lead, cycle);
    const bool sound = in_cycle < sound_s;
    const bool quiet = quiet_dbfs && static_cast<int>(in_cycle / 0.2) % 2 == 1;
    const double amp = amp_of(quiet ? *quiet_dbfs : speech_dbfs);
    const bool opening = gate && !sound && in_cycle - sound_s < 0.02;
    for (std::size_t n = 0; n < kSamples; ++n) {
      const double t = ft + static_cast<double>(n) / 8000.0;
      double x = noise_rms * noise(rng);
      if (gate && (sound || (opening && n < kSamples * 4 / 5))) x = 0;
      if (sound) {
        const double env = 0.75 + 0.25 * std::sin(2 * std::numbers::pi * 3.3 * t);
        x += amp * env *
             (0.8 * std::sin(2 * std::numbers::pi * 220 * t) +
              0.6 * std::sin(2 * std::numbers::pi * 1250 * t));
      }
      frame[n] = static_cast<float>(x);
    }
    a.frames.push_back(std::move(frame));
    a.sound.push_back(sound);
  }
  return a;
}

// Music-like sound without a pause: a 400 Hz tone (8 cycles a frame) whose level swings between
// `low` and `high` dBFS and back every `period_s` seconds.
Audio swinging_tone(double seconds, double low, double high, double period_s) {
  Audio a;
  const auto total = static_cast<std::size_t>(seconds * 50);
  for (std::size_t f = 0; f < total; ++f) {
    const double ft = static_cast<double>(f) * 0.02;
    const double dbfs =
        (low + high) / 2 + (high - low) / 2 * std::sin(2 * std::numbers::pi * ft / period_s);
    const double amp = std::sqrt(2.0) * std::pow(10.0, dbfs / 20.0);
    std::vector<float> frame(kSamples);
    for (std::size_t n = 0; n < kSamples; ++n) {
      frame[n] = static_cast<float>(
          amp * std::sin(2 * std::numbers::pi * 400 * static_cast<double>(n) / 8000.0));
    }
    a.frames.push_back(std::move(frame));
    a.sound.push_back(true);
  }
  return a;
}

// What the pause detector makes of `a`, checked against what it is: no frame of sound is a
// pause, and (with `pauses`) every frame of a pause after the first sound is one; without, none.
std::vector<bool> detect(const Audio& a, bool pauses, const std::string& name) {
  PauseDetector detector{microseconds(kPtime)};
  std::vector<bool> silent;
  int in_pauses = 0, found = 0, sound_cut = 0;
  bool heard = false;
  for (std::size_t f = 0; f < a.frames.size(); ++f) {
    silent.push_back(detector.silent(a.frames[f]));
    if (a.sound[f]) {
      heard = true;
      if (silent.back()) ++sound_cut;
    } else if (heard) {
      ++in_pauses;
      found += silent.back() ? 1 : 0;
    }
  }
  EXPECT_EQ(sound_cut, 0) << name << ": frames of sound taken for a pause";
  if (pauses) {
    EXPECT_EQ(found, in_pauses) << name << ": pause frames not found";
  } else {
    EXPECT_EQ(std::count(silent.begin(), silent.end(), true), 0) << name;
  }
  return silent;
}

// An echo of `a` through the outbound stream, its frames marked as the detector marks them, with
// a pipeline stall of `stall_frames` at 4 s. Checks that every frame of sound goes out, once, on
// an unbroken stream. Returns when the echo was back within 20 ms of its level before the stall
// for good, from the stall's end (none: it never was), and how many frames were left out.
struct Healed {
  std::optional<milliseconds> after;
  int left_out = 0;
  milliseconds last{};  // the worst delay of the last second's sound
};
Healed echo_through_stream(const Audio& a, const std::vector<bool>& silent, int stall_frames,
                           const std::string& name) {
  const int frames = static_cast<int>(a.frames.size());
  const int stall_at = 200;
  Echo e = echo_with_stall(
      frames, [&](int k) { return !silent[static_cast<std::size_t>(k)]; }, stall_at, stall_frames);
  e.sound = a.sound;
  OutboundStream stream = make_stream();
  const auto out =
      drive(stream, e.in, t0 + frames * kPtime + std::chrono::seconds(3), {}, e.in[0].at);
  expect_unbroken(out, name);
  const auto sent = sent_at(out, frames);
  Healed h;
  for (int k = 0; k < frames; ++k) {
    const auto i = static_cast<std::size_t>(k);
    if (!sent[i]) ++h.left_out;
    if (a.sound[i]) {
      EXPECT_TRUE(sent[i]) << name << ": sound left out " << k;
    }
  }
  const auto before = worst_delay(e, sent, 0, stall_at);
  EXPECT_LE(before, milliseconds(2)) << name;
  const int stall_end = stall_at + stall_frames;
  for (int from = stall_end; from < frames; from += 5) {
    if (worst_delay(e, sent, from, frames) <= before + milliseconds(20)) {
      h.after = (from - stall_end) * kPtime;
      break;
    }
  }
  h.last = worst_delay(e, sent, frames - 50, frames);
  return h;
}

// A pipeline stall of 1 s and of 2 s in an echo: speech heals through its pauses, whether they
// hold digital silence or noise from -55 to -35 dBFS (under speech at -20 dBFS), also noise
// behind a gate whose opening frame is quieter than the noise, within 10 s of the stall's end
// and as fast as through digital silence; sound without pauses (music-like, swinging between
// -34 and -14 dBFS; a steady tone; continuous speech; steady noise) keeps its delay, and no
// frame of it is left out.
TEST(PauseDetector, SpeechHealsThroughItsPausesAndSoundWithoutPausesIsNeverCut) {
  const double inf = std::numeric_limits<double>::infinity();
  const double seconds = 24.0;
  struct Case {
    const char* name;
    std::function<Audio()> audio;
    bool pauses;  // the audio has pauses to heal through
  };
  const auto speech = [&](double noise) {
    return [=] { return speech_with_noise(seconds, 1.5, 0.5, noise); };
  };
  const std::vector<Case> cases = {
      {"digital silence", speech(-inf), true},
      {"noise -55 dBFS", speech(-55), true},
      {"noise -45 dBFS", speech(-45), true},
      {"noise -40 dBFS", speech(-40), true},
      {"noise -35 dBFS", speech(-35), true},
      {"noise -40 dBFS behind a gate",
       [&] { return speech_with_noise(seconds, 1.5, 0.5, -40, -20, 9, std::nullopt, 0, true); },
       true},
      {"music-like -34 to -14 dBFS", [&] { return swinging_tone(seconds, -34, -14, 5.0); }, false},
      {"a steady tone", [&] { return swinging_tone(seconds, -17, -17, 5.0); }, false},
      {"continuous speech", [&] { return speech_with_noise(seconds, 60, 0, -45); }, false},
      {"noise -35 dBFS alone",
       [&] {
         Audio a = speech_with_noise(seconds, 0, 60, -35);
         a.sound.assign(a.sound.size(), true);  // nothing but the noise: it is the sound
         return a;
       },
       false},
  };
  for (const int stall : {50, 100}) {
    std::optional<milliseconds> digital_heals;
    for (const Case& c : cases) {
      const std::string name =
          std::string(c.name) + ", stall " + std::to_string(stall * 20) + " ms";
      const Audio a = c.audio();
      const auto silent = detect(a, c.pauses, name);
      const Healed h = echo_through_stream(a, silent, stall, name);
      if (!c.pauses) {
        EXPECT_EQ(h.left_out, 0) << name;
        EXPECT_GE(h.last, stall * kPtime - milliseconds(20)) << name << ": lost its delay";
        continue;
      }
      ASSERT_TRUE(h.after) << name << ": never healed";
      EXPECT_LE(*h.after, std::chrono::seconds(10)) << name;
      EXPECT_NEAR(h.left_out, stall, 2) << name;  // the delay, out of the pauses
      if (!digital_heals) digital_heals = h.after;
      EXPECT_LE(*h.after, *digital_heals + milliseconds(500)) << name;
    }
  }
}

// Speech whose syllables span more than the noise floor's margin (every other one 10 dB quieter,
// its quietest frames about 7 dB above the -40 dBFS noise of the pauses): its quiet syllables
// are sound, not pauses, though they come right after a louder one; the pauses are still found
// and heal a stall. A margin much wider would take the quiet syllables for pauses and cut them.
// (The call begins with a pause: before its first, the quietest syllable is the call's floor.)
TEST(PauseDetector, QuietSyllablesAboveTheNoiseFloorAreSound) {
  const double seconds = 24.0;
  const Audio a = speech_with_noise(seconds, 1.5, 0.5, -40, -20, 5, -30, 0.5);
  const auto silent = detect(a, true, "quiet syllables");
  const Healed h = echo_through_stream(a, silent, 50, "quiet syllables");
  ASSERT_TRUE(h.after);
  EXPECT_LE(*h.after, std::chrono::seconds(10));
}

// A frame's level is its mean square in dB of full scale.
TEST(PauseDetector, LevelIsTheMeanSquareInDecibelsOfFullScale) {
  std::vector<float> square(160, 1.0f);
  EXPECT_NEAR(PauseDetector::level_dbfs(square), 0.0, 1e-4);
  std::vector<float> tenth(160);
  for (std::size_t n = 0; n < tenth.size(); ++n) tenth[n] = n % 2 == 0 ? 0.1f : -0.1f;
  EXPECT_NEAR(PauseDetector::level_dbfs(tenth), -20.0, 1e-3);
  EXPECT_TRUE(std::isinf(PauseDetector::level_dbfs(std::vector<float>(160, 0.0f))));
  EXPECT_TRUE(std::isinf(PauseDetector::level_dbfs({})));
  // Digital silence is a pause from the first frame, whatever came before.
  PauseDetector d{microseconds(kPtime)};
  EXPECT_FALSE(d.silent(tenth));
  EXPECT_TRUE(d.silent(std::vector<float>(160, 0.0f)));
  EXPECT_TRUE(d.silent(std::vector<float>(160, NAN)));
}

}  // namespace
}  // namespace larkspindle::telephony
