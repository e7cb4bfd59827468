/*
 * Resolves the gateway's bind address, checks its settings, derives the limits that follow from
 * them and words its errors. resolve_socket_address first tries the text as a literal IP and port
 * and asks the system resolver only when that fails. TelephonyConfig::validate uses it for its
 * first check, then tests the other settings one after another and returns at the first failure.
 * The limit functions read the settings without checking them, so a zero set by hand is caught
 * only by validate.
 */
#include "larkspindle/telephony/config.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cstring>

#include "larkspindle/base/text.h"

namespace larkspindle::telephony {

// Returns one entry for a literal, otherwise one for each address the resolver gives. The list can
// be empty without an error, so callers have to test for that too.
types::Result<std::vector<ResolvedAddress>> resolve_socket_address(std::string_view text) {
  auto fail = [](std::string t) { return std::unexpected(types::Error::config(std::move(t))); };
  // A literal socket address: "1.2.3.4:5" or "[::1]:5".
  auto literal = [](std::string_view host,
                    std::string_view port_text) -> std::optional<ResolvedAddress> {
    std::error_code ec;
    auto addr = asio::ip::make_address(std::string(host), ec);
    if (ec) return std::nullopt;
    auto port = base::parse_unsigned(port_text, 65535);
    // A signed port isn't taken as part of a literal address.
    if (!port || port_text.starts_with('+')) return std::nullopt;
    return ResolvedAddress{addr.to_string(), static_cast<std::uint16_t>(*port)};
  };
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:5060"
  // splits into "[::1]" and "5060".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = literal(host.substr(1, host.size() - 2), port_text);
    if (v6 && v6->ip.find(':') != std::string::npos) return std::vector<ResolvedAddress>{*v6};
  } else if (host.find(':') == std::string_view::npos) {
    if (auto v4 = literal(host, port_text)) return std::vector<ResolvedAddress>{*v4};
  }
  auto port = base::parse_unsigned(port_text, 65535);
  if (!port) return fail("invalid port value");
  addrinfo hints{};
  // Without a socket type the resolver would list each address once per type, giving duplicates.
  // The family stays unset, so both IPv4 and IPv6 addresses can come back.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // A string_view needn't end in a zero byte, which getaddrinfo expects, hence the copy.
  const std::string host_s(host);
  const int rc = ::getaddrinfo(host_s.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return fail(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)));
  }
  std::vector<ResolvedAddress> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    char buf[NI_MAXHOST];
    // Writes the address as numeric text without a reverse name lookup. An entry that can't be
    // converted is left out.
    if (::getnameinfo(p->ai_addr, p->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) ==
        0) {
      out.push_back({buf, static_cast<std::uint16_t>(*port)});
    }
  }
  ::freeaddrinfo(res);
  return out;
}

TelResult<void> TelephonyConfig::validate() const {
  auto fail = [](std::string t) {
    return std::unexpected(TelephonyError::invalid_config(std::move(t)));
  };
  // Can block on name resolution when the bind address holds a host name. The addresses found are
  // used only for this check and then dropped.
  auto resolved = resolve_socket_address(sip_bind_address);
  if (!resolved)
    return fail(fmt::format("{} is invalid: {}", "sip_bind_address", resolved.error().text()));
  if (resolved->empty())
    return fail(fmt::format("{} did not resolve to an address", "sip_bind_address"));
  // An absent value passes; one that is set but holds only white space is refused.
  if (advertised_media_address && base::trim_white_space(*advertised_media_address).empty()) {
    return fail("advertised_media_address must not be empty when set");
  }
  if (rtp_port_start == 0 || rtp_port_end == 0) return fail("RTP ports must be non-zero UDP ports");
  if (rtp_port_start > rtp_port_end) {
    return fail(fmt::format("rtp_port_start ({}) must be <= rtp_port_end ({})", rtp_port_start,
                            rtp_port_end));
  }
  // With start > end already refused, only equality is left to rule out. Both ends are inclusive,
  // so 16384 to 16385 is the smallest kind of range that passes.
  if (rtp_port_start == rtp_port_end) return fail("RTP port range must contain at least two ports");
  if (codec_preferences.empty()) return fail("at least one codec preference is required");
  if (frame_duration_ms != 20) {
    return fail(
        fmt::format("frame_duration_ms must be {} for the initial telephony transport", 20));
  }
  if (jitter.target_ms == 0) return fail("jitter.target_ms must be greater than zero");
  if (jitter.target_ms > jitter.max_ms) {
    return fail(fmt::format("jitter.target_ms ({}) must be <= jitter.max_ms ({})", jitter.target_ms,
                            jitter.max_ms));
  }
  if (max_active_calls == 0) return fail("max_active_calls must be greater than zero");
  if (max_rtp_sessions < max_active_calls)
    return fail("max_rtp_sessions must be >= max_active_calls");
  if (max_sip_datagram_bytes < 512) return fail("max_sip_datagram_bytes must be at least 512");
  // The leg count matters only while conferencing is on; a disabled section passes with any
  // number.
  if (conference.enabled && conference.max_legs < 2) {
    return fail("conference.max_legs must be at least 2 when conferencing is enabled");
  }
  if (tamsel && base::trim_white_space(tamsel->endpoint).empty()) {
    return fail("tamsel.endpoint must not be empty when Tamsel integration is configured");
  }
  // An absent optional never equals 0u, so only an explicit zero fails here; leaving the setting
  // out selects the derived default.
  if (max_unacked_calls_per_source == 0u) {
    return fail("max_unacked_calls_per_source must be greater than zero");
  }
  if (max_transactions_per_source == 0u) {
    return fail("max_transactions_per_source must be greater than zero");
  }
  return {};
}

// The default is a quarter of the calls, 32 for 128. The lower bound matters for small gateways: 3
// / 4 is 0 in integer division and would leave no place at all.
std::uint32_t TelephonyConfig::unacked_calls_per_source() const {
  return max_unacked_calls_per_source.value_or(std::max<std::uint32_t>(1, max_active_calls / 4));
}

std::size_t TelephonyConfig::transaction_capacity() const {
  // Eight entries per call, with a floor of 1024, which is just what 128 calls give; 256 calls
  // give 2048. The cast comes before the multiplication so that a large call count doesn't
  // overflow 32 bits.
  return std::max<std::size_t>(1024, static_cast<std::size_t>(max_active_calls) * 8);
}

// An explicit setting is returned as it is, even above the table's capacity. The default for 128
// calls is 1024 / 4 = 256.
std::size_t TelephonyConfig::transactions_per_source() const {
  if (max_transactions_per_source) return *max_transactions_per_source;
  return std::max<std::size_t>(1, transaction_capacity() / 4);
}

namespace {
// Entries stand in the order of TelephonyError::Kind, because message and debug use the kind's
// number as the index with no range check.
constexpr std::string_view kKindNames[] = {
    "InvalidConfig", "Sip", "Sdp", "Rtp", "Codec", "Session", "Pipeline", "Io", "Serialization"};
constexpr std::string_view kKindPrefixes[] = {"invalid telephony configuration: ",
                                              "SIP error: ",
                                              "SDP error: ",
                                              "RTP error: ",
                                              "codec error: ",
                                              "session error: ",
                                              "pipeline error: ",
                                              "I/O error: ",
                                              "serialization error: "};
}  // namespace

std::string TelephonyError::message() const {
  return fmt::format("{}{}", kKindPrefixes[static_cast<int>(kind_)], text_);
}
std::string TelephonyError::debug() const {
  return fmt::format("{}({:?})", kKindNames[static_cast<int>(kind_)], text_);
}

}  // namespace larkspindle::telephony
