#pragma once

// The three small types every part of the telephony gateway shares: the codec enumeration, the
// transport's settings record with its validation, and the transport's error value.
//
// Errors are plain values; the transport never logs them itself. Validation reports only the
// first failing check and never changes the record.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/types/error.h"  // LK_TRY works for TelResult too

namespace larkspindle::telephony {

class TelephonyError {
 public:
  enum class Kind : std::uint8_t {
    kInvalidConfig,
    kSip,
    kSdp,
    kRtp,
    kCodec,
    kSession,
    kPipeline,
    kIo,
    kSerialization,
  };
  TelephonyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static TelephonyError invalid_config(std::string t) {
    return {Kind::kInvalidConfig, std::move(t)};
  }
  static TelephonyError sip(std::string t) { return {Kind::kSip, std::move(t)}; }
  static TelephonyError sdp(std::string t) { return {Kind::kSdp, std::move(t)}; }
  static TelephonyError rtp(std::string t) { return {Kind::kRtp, std::move(t)}; }
  static TelephonyError codec(std::string t) { return {Kind::kCodec, std::move(t)}; }
  static TelephonyError session(std::string t) { return {Kind::kSession, std::move(t)}; }
  static TelephonyError pipeline(std::string t) { return {Kind::kPipeline, std::move(t)}; }
  // `t` is the operating system error's own text.
  static TelephonyError io(std::string t) { return {Kind::kIo, std::move(t)}; }
  static TelephonyError serialization(std::string t) {
    return {Kind::kSerialization, std::move(t)};
  }

  Kind kind() const { return kind_; }
  // The carried text (the payload).
  const std::string& text() const { return text_; }
  // The display form: "SIP error: {}", "invalid telephony configuration: {}", ...
  std::string message() const;
  // The diagnostic form: the kind name with its payload, e.g. `Sdp("missing SDP audio m-line")`.
  std::string debug() const;

 private:
  Kind kind_;
  std::string text_;
};

template <class T>
using TelResult = std::expected<T, TelephonyError>;

// A codec's identity: the one-byte value the settings (codec_preferences), the SDP offer's
// rtpmap and the negotiated codec hold. Everything else about a codec is its row in the codec
// table (codecs.cc); the enumerator is only its name.
enum class AudioCodec : std::uint8_t {
  kPcmu = 0,
  kPcma = 1,
  kOpus = 2,
  kCount,  // not a codec: the number of codecs above; stays last
};

class PayloadEncoder;
class PayloadDecoder;

// Everything the gateway knows about one codec, registered once in the codec table (codecs.cc):
// adding a codec is its enumerator above and its row there, nothing else.
struct CodecInfo {
  AudioCodec codec;
  std::string_view config_name;   // "pcmu": configuration and metadata name
  std::string_view sdp_name;      // "PCMU": SDP encoding name
  std::string_view message_name;  // "Pcmu": name in messages
  std::uint32_t clock_rate;       // RTP clock rate, Hz
  // Channel count written in the answer's rtpmap line; 0 writes none. The Opus payload format
  // always signals two channels, whatever the stream carries.
  std::uint8_t rtpmap_channels;
  // The static payload type of the audio/video profile, or -1 for a dynamic one.
  int static_payload_type;
  // The payload type a receiver told of no negotiated one takes for this codec: the static one,
  // else the one offers use most. Rows are tried in table order.
  std::uint8_t assumed_payload_type;
  // Packet times the codec's sender can produce, in 10 ms steps: bit k stands for (k + 1) × 10
  // ms. An offer asking for another packet time is refused.
  std::uint32_t ptimes_10ms_mask;
  // One direction of the codec for one call (codecs.h); errors are the codec's creation errors.
  TelResult<std::unique_ptr<PayloadEncoder>> (*make_encoder)();
  TelResult<std::unique_ptr<PayloadDecoder>> (*make_decoder)();
};

// The codec table, one entry per AudioCodec value.
std::span<const CodecInfo> codec_table();
const CodecInfo& codec_info(AudioCodec c);
// The entry whose SDP encoding name matches `name` (ASCII case ignored), if any.
const CodecInfo* codec_by_sdp_name(std::string_view name);
// "pcmu", "pcma", "opus": the configuration and metadata name.
std::string_view codec_config_name(AudioCodec c);
// "PCMU", "PCMA", "opus": the SDP encoding name.
std::string_view codec_sdp_name(AudioCodec c);
// "Pcmu", "Pcma", "Opus": the name in messages.
std::string_view codec_message_name(AudioCodec c);
// 8000 for G.711, 48000 for Opus.
std::uint32_t codec_clock_rate(AudioCodec c);
// The encoding text of an rtpmap line: "PCMU/8000", "opus/48000/2".
std::string codec_rtpmap_text(AudioCodec c);
// True when the codec's sender can produce packets of `ptime_ms`.
bool codec_supports_ptime(AudioCodec c, std::uint32_t ptime_ms);

struct JitterSettings {
  std::uint16_t target_ms = 60;  // validated only: the receiver's wait learns from a clean start
  std::uint16_t max_ms = 200;    // how late the caller's audio may be, and the longest wait
};

struct ConferenceSettings {
  bool enabled = false;
  std::uint8_t max_legs = 3;
};

// An outside integration's section: only validated.
struct TamselSettings {
  std::string endpoint;
};

struct TelephonyConfig {
  std::string sip_bind_address = "0.0.0.0:5060";  // host:port of the SIP UDP socket
  // Local codec order of the offer/answer negotiation, most preferred first.
  std::vector<AudioCodec> codec_preferences = {AudioCodec::kOpus, AudioCodec::kPcmu,
                                               AudioCodec::kPcma};
  // Exact IP texts or ip:port texts allowed to send SIP; empty allows every peer.
  std::vector<std::string> allowed_peers;
  // IP written into SDP answers (o=, c=) and the Contact host; absent: "127.0.0.1".
  std::optional<std::string> advertised_media_address;
  std::optional<TamselSettings> tamsel;
  std::size_t max_sip_datagram_bytes = 65507;  // also the SIP receive buffer size
  std::uint32_t max_active_calls = 128;        // live calls at which a new Call-ID gets 486
  std::uint32_t max_rtp_sessions = 256;        // validated only
  JitterSettings jitter;                       // validated only
  std::uint16_t rtp_port_start = 16384;        // inclusive
  std::uint16_t rtp_port_end = 32767;          // inclusive
  std::uint16_t frame_duration_ms = 20;        // ptime when the offer has none; must be 20
  bool enable_siprec = false;                  // carried, not acted on
  ConferenceSettings conference;               // validated only
  // A call whose caller sends no RTP for this long is ended (BYE) and its slot, session and
  // port freed; 0 never ends a call for silence on the wire.
  std::uint32_t media_timeout_ms = 60'000;
  // Bounds per source address (the IP a request comes from), so that one source cannot take
  // every place under the totals; a peer that allowed_peers lists is not held to them. Beyond
  // either, an INVITE gets 503 with Retry-After (beyond the first, only once the source has left
  // an answer unacknowledged; until then its set-up waits for the source's ACKs).
  // Calls from one address awaiting their ACK (being set up, or answered and not yet
  // acknowledged); absent: a quarter of max_active_calls, at least 1.
  std::optional<std::uint32_t> max_unacked_calls_per_source;
  // INVITE transactions one address may hold in the gateway's transaction table; absent: a
  // quarter of the table, at least 1.
  std::optional<std::uint32_t> max_transactions_per_source;

  // The bounds in force (the settings, else their defaults).
  std::uint32_t unacked_calls_per_source() const;
  std::size_t transactions_per_source() const;
  // The transaction table's size: room for every live call's transaction and its
  // retransmission window many times over.
  std::size_t transaction_capacity() const;

  // Runs the checks in order, stopping at the first failure (InvalidConfig). Step 1 may consult
  // the system name resolver.
  TelResult<void> validate() const;
};

// Resolves a "host:port" text the way the gateway binds it: a literal socket address parses
// directly. Errors (ConfigError, whose text() is the message): "invalid socket address" (no
// ':'), "invalid port value", or the resolver's message. May block on name resolution.
struct ResolvedAddress {
  std::string ip;  // literal IP text
  std::uint16_t port = 0;
};
types::Result<std::vector<ResolvedAddress>> resolve_socket_address(std::string_view text);

}  // namespace larkspindle::telephony
