/*
 * Converts runtime values to and from JSON. Reading is driven by tables: each json_describe
 * overload returns the description of one type, and the base templates follow them from
 * RuntimeData to the payload of the named variant and on to the type of each field. The text
 * reader and the value reader share these tables. Writing does not use them: runtime_data_to_json
 * builds the tree by hand, so a field name, or the choice between leaving a key out and writing
 * null, has to be kept the same in both places.
 */
#include "larkspindle/types/json_form.h"

#include "larkspindle/types/json_value.h"

namespace larkspindle::types {
namespace {

using base::JsonEnum;
using base::JsonPresence;
using base::JsonRecord;
using base::JsonResult;
using base::JsonTaggedEnum;

// The field of ImageFormat::Raw.
struct RawPayload {
  // Has no kDefault in its description, so {"Raw": {}} does not fall back to this initial value.
  PixelFormat pixel_format = PixelFormat::kUnspecified;
};
// The unnamed pointer parameter just selects the overload. The function may sit in the unnamed
// namespace because RawPayload lives there too, so argument-dependent lookup still finds it.
const JsonRecord<RawPayload>& json_describe(RawPayload*) {
  // Built once on the first call, which C++ makes thread-safe, and kept until the program ends, so
  // callers may hold the reference. The expecting text becomes part of error messages.
  static const auto r = JsonRecord<RawPayload>("ImageFormat::Raw")
                            .expecting("struct variant ImageFormat::Raw")
                            .field("pixel_format", &RawPayload::pixel_format);
  return r;
}

using CancelSpeculation = ControlMessageType::CancelSpeculation;
using BatchHint = ControlMessageType::BatchHint;
using DeadlineWarning = ControlMessageType::DeadlineWarning;

}  // namespace

// The payload records must be found by ADL from base's templates: declare them in the namespace
// of their types.
const JsonRecord<CancelSpeculation>& json_describe(CancelSpeculation*) {
  // The order of the fields matters as well as their names, since a message may be an array:
  // ["CancelSpeculation", 3, 9] reads as from_timestamp 3 and to_timestamp 9. Swapping the two
  // lines would swap the values without an error.
  static const auto r = JsonRecord<CancelSpeculation>("ControlMessageType::CancelSpeculation")
                            .expecting("struct variant ControlMessageType::CancelSpeculation")
                            .field("from_timestamp", &CancelSpeculation::from_timestamp)
                            .field("to_timestamp", &CancelSpeculation::to_timestamp);
  return r;
}
const JsonRecord<BatchHint>& json_describe(BatchHint*) {
  // A negative size is refused while the field is read: -1 gives "expected u64".
  static const auto r = JsonRecord<BatchHint>("ControlMessageType::BatchHint")
                            .expecting("struct variant ControlMessageType::BatchHint")
                            .field("suggested_batch_size", &BatchHint::suggested_batch_size);
  return r;
}
const JsonRecord<DeadlineWarning>& json_describe(DeadlineWarning*) {
  // With one field, the array form is the tag and one number: ["DeadlineWarning", 7] sets
  // deadline_us to 7.
  static const auto r = JsonRecord<DeadlineWarning>("ControlMessageType::DeadlineWarning")
                            .expecting("struct variant ControlMessageType::DeadlineWarning")
                            .field("deadline_us", &DeadlineWarning::deadline_us);
  return r;
}

const JsonRecord<RuntimeData::Audio>& json_describe(RuntimeData::Audio*) {
  using A = RuntimeData::Audio;
  // The first three fields must be present; the kDefault ones may be missing, matching the keys
  // the writer leaves out. An array is filled in this order, so [[1.0], 16000] sets samples and
  // sample_rate and then fails with length 2 because channels is missing. The "7 elements" in that
  // message counts the optional fields too.
  static const auto r = JsonRecord<A>("RuntimeData::Audio")
                            .expecting("struct variant RuntimeData::Audio")
                            .field("samples", &A::samples)
                            .field("sample_rate", &A::sample_rate)
                            .field("channels", &A::channels)
                            .field("stream_id", &A::stream_id, JsonPresence::kDefault)
                            .field("timestamp_us", &A::timestamp_us, JsonPresence::kDefault)
                            .field("arrival_ts_us", &A::arrival_ts_us, JsonPresence::kDefault)
                            .field("metadata", &A::metadata, JsonPresence::kDefault);
  return r;
}
const JsonRecord<RuntimeData::Video>& json_describe(RuntimeData::Video*) {
  using V = RuntimeData::Video;
  // codec has no kDefault although it can be absent: the writer keeps its key and stores null.
  // stream_id and arrival_ts_us are instead left out when empty.
  static const auto r = JsonRecord<V>("RuntimeData::Video")
                            .expecting("struct variant RuntimeData::Video")
                            .field("pixel_data", &V::pixel_data)
                            .field("width", &V::width)
                            .field("height", &V::height)
                            .field("format", &V::format)
                            .field("codec", &V::codec)
                            .field("frame_number", &V::frame_number)
                            .field("timestamp_us", &V::timestamp_us)
                            .field("is_keyframe", &V::is_keyframe)
                            .field("stream_id", &V::stream_id, JsonPresence::kDefault)
                            .field("arrival_ts_us", &V::arrival_ts_us, JsonPresence::kDefault);
  return r;
}
const JsonRecord<RuntimeData::Image>& json_describe(RuntimeData::Image*) {
  using I = RuntimeData::Image;
  // format is read through the ImageFormat description, so it can be a plain string or a Raw
  // object.
  static const auto r = JsonRecord<I>("RuntimeData::Image")
                            .expecting("struct variant RuntimeData::Image")
                            .field("data", &I::data)
                            .field("format", &I::format)
                            .field("width", &I::width)
                            .field("height", &I::height)
                            .field("timestamp_us", &I::timestamp_us, JsonPresence::kDefault)
                            .field("stream_id", &I::stream_id, JsonPresence::kDefault)
                            .field("metadata", &I::metadata, JsonPresence::kDefault);
  return r;
}
const JsonRecord<RuntimeData::Tensor>& json_describe(RuntimeData::Tensor*) {
  using T = RuntimeData::Tensor;
  // dtype is an integer here, while Numpy carries it as a string; negative dimensions such as -1
  // are kept.
  static const auto r = JsonRecord<T>("RuntimeData::Tensor")
                            .expecting("struct variant RuntimeData::Tensor")
                            .field("data", &T::data)
                            .field("shape", &T::shape)
                            .field("dtype", &T::dtype)
                            .field("metadata", &T::metadata, JsonPresence::kDefault);
  return r;
}
const JsonRecord<RuntimeData::Numpy>& json_describe(RuntimeData::Numpy*) {
  using N = RuntimeData::Numpy;
  // shape must accept the full unsigned 64-bit range and strides the full signed one. No field is
  // optional, and the writer puts out all six.
  static const auto r = JsonRecord<N>("RuntimeData::Numpy")
                            .expecting("struct variant RuntimeData::Numpy")
                            .field("data", &N::data)
                            .field("shape", &N::shape)
                            .field("dtype", &N::dtype)
                            .field("strides", &N::strides)
                            .field("c_contiguous", &N::c_contiguous)
                            .field("f_contiguous", &N::f_contiguous);
  return r;
}
const JsonRecord<RuntimeData::ControlMessage>& json_describe(RuntimeData::ControlMessage*) {
  using C = RuntimeData::ControlMessage;
  // No field is kDefault, unlike the stream_id and metadata of other variants: the writer puts out
  // all four keys, with null for a missing segment_id.
  static const auto r = JsonRecord<C>("RuntimeData::ControlMessage")
                            .expecting("struct variant RuntimeData::ControlMessage")
                            .field("message_type", &C::message_type)
                            .field("segment_id", &C::segment_id)
                            .field("timestamp_ms", &C::timestamp_ms)
                            .field("metadata", &C::metadata);
  return r;
}
const JsonRecord<RuntimeData::File>& json_describe(RuntimeData::File*) {
  using F = RuntimeData::File;
  // path is the one required field, so {"File": {"path": "/p"}} is a complete value.
  static const auto r = JsonRecord<F>("RuntimeData::File")
                            .expecting("struct variant RuntimeData::File")
                            .field("path", &F::path)
                            .field("filename", &F::filename, JsonPresence::kDefault)
                            .field("mime_type", &F::mime_type, JsonPresence::kDefault)
                            .field("size", &F::size, JsonPresence::kDefault)
                            .field("offset", &F::offset, JsonPresence::kDefault)
                            .field("length", &F::length, JsonPresence::kDefault)
                            .field("stream_id", &F::stream_id, JsonPresence::kDefault);
  return r;
}

const JsonEnum<PixelFormat>& json_describe(PixelFormat*) {
  // The lambda lets a loop fill the table before the static becomes const. Names come from name()
  // and the order from kPixelFormats, so a new format has to be added to that array before JSON
  // can name it.
  static const auto e = [] {
    JsonEnum<PixelFormat> en("PixelFormat");
    for (PixelFormat f : kPixelFormats) en.unit(std::string(name(f)), f);
    return en;
  }();
  return e;
}

const JsonEnum<VideoCodec>& json_describe(VideoCodec*) {
  // Filled from kVideoCodecs, whose order also shows in the list of names in an "unknown variant"
  // error.
  static const auto e = [] {
    JsonEnum<VideoCodec> en("VideoCodec");
    for (VideoCodec c : kVideoCodecs) en.unit(std::string(name(c)), c);
    return en;
  }();
  return e;
}

const JsonEnum<ImageFormat>& json_describe(ImageFormat*) {
  // The first three are bare strings. Raw carries a payload: {"Raw": {"pixel_format": "NV12"}} is
  // read into a RawPayload, which the lambda turns into ImageFormat::raw(NV12).
  static const auto e = JsonEnum<ImageFormat>("ImageFormat")
                            .unit("Jpeg", ImageFormat::jpeg())
                            .unit("Png", ImageFormat::png())
                            .unit("WebP", ImageFormat::webp())
                            .newtype<RawPayload>("Raw", [](RawPayload&& p) {
                              return ImageFormat::raw(p.pixel_format);
                            });
  return e;
}

const JsonTaggedEnum<ControlMessageType>& json_describe(ControlMessageType*) {
  // The tag sits in the same object as the fields, as in {"type": "BatchHint",
  // "suggested_batch_size": 8}. Registration order is part of the format because a tag may also be
  // a position: 1 means BatchHint. Inserting a variant before the others would change what
  // existing numbers select.
  static const auto e =
      JsonTaggedEnum<ControlMessageType>("ControlMessageType", "type")
          .variant<CancelSpeculation>("CancelSpeculation",
                                      [](CancelSpeculation&& v) { return ControlMessageType(v); })
          .variant<BatchHint>("BatchHint", [](BatchHint&& v) { return ControlMessageType(v); })
          .variant<DeadlineWarning>("DeadlineWarning",
                                    [](DeadlineWarning&& v) { return ControlMessageType(v); });
  return e;
}

const JsonEnum<RuntimeData>& json_describe(RuntimeData*) {
  using RD = RuntimeData;
  // The single key of the object picks the entry, and its value is read as the payload type given
  // here. Json, Text and Binary take a bare value instead of a record, so {"Text": "hi"} has a
  // string directly under the key. The lambdas pass the payload on as an rvalue, so large buffers
  // can be moved. These names must equal what variant_name returns, or written values could not be
  // read back.
  static const auto e =
      JsonEnum<RD>("RuntimeData")
          .newtype<RD::Audio>("Audio", [](RD::Audio&& v) { return RD(std::move(v)); })
          .newtype<RD::Video>("Video", [](RD::Video&& v) { return RD(std::move(v)); })
          .newtype<RD::Image>("Image", [](RD::Image&& v) { return RD(std::move(v)); })
          .newtype<RD::Tensor>("Tensor", [](RD::Tensor&& v) { return RD(std::move(v)); })
          .newtype<RD::Numpy>("Numpy", [](RD::Numpy&& v) { return RD(std::move(v)); })
          .newtype<nlohmann::json>("Json",
                                   [](nlohmann::json&& v) { return RD::json(std::move(v)); })
          .newtype<std::string>("Text", [](std::string&& v) { return RD::text(std::move(v)); })
          .newtype<Bytes>("Binary", [](Bytes&& v) { return RD::binary(std::move(v)); })
          .newtype<RD::ControlMessage>("ControlMessage",
                                       [](RD::ControlMessage&& v) { return RD(std::move(v)); })
          .newtype<RD::File>("File", [](RD::File&& v) { return RD(std::move(v)); });
  return e;
}

JsonResult<void> AudioSamplesJsonReader::read(base::JsonTextReader& r, AudioSamples& out) const {
  // Reads into a local vector first, so out keeps its old content when an element in the middle of
  // the array is bad.
  std::vector<float> v;
  auto ok = base::JsonCodec<std::vector<float>>::read(r, v);
  if (!ok) return ok;
  out = AudioSamples(std::move(v));
  return {};
}

JsonResult<void> AudioSamplesJsonReader::read(const nlohmann::json& j, AudioSamples& out) const {
  std::vector<float> v;
  // Same steps for an already parsed value; the codec's error is passed on unchanged.
  auto ok = base::JsonCodec<std::vector<float>>::read(j, v);
  if (!ok) return ok;
  out = AudioSamples(std::move(v));
  return {};
}

// Returns a reader object rather than a record because samples are a bare array of numbers without
// field names. The Audio description reaches it through the type of its samples field.
const AudioSamplesJsonReader& json_describe(AudioSamples*) {
  static const AudioSamplesJsonReader reader;
  return reader;
}

namespace {

nlohmann::json bytes_json(const Bytes& b) {
  // Starting from an explicit array makes empty input come out as []; a default-constructed json
  // would be null.
  nlohmann::json arr = nlohmann::json::array();
  // nlohmann::json has no reserve of its own, so the underlying vector is reached by reference.
  // get_ref throws unless the value already is an array, so the line above has to come first.
  arr.get_ref<nlohmann::json::array_t&>().reserve(b.size());
  for (uint8_t v : b) arr.push_back(v);
  return arr;
}

nlohmann::json image_format_json(const ImageFormat& f) {
  if (!f.is_raw()) return std::string(f.name());
  // The double braces matter: a list holding one key-value pair becomes an object, whereas
  // {"pixel_format", "NV12"} alone would become a two-element array.
  return {{"Raw", {{"pixel_format", std::string(name(f.pixel_format))}}}};
}

template <typename T>
void put_opt(nlohmann::json& obj, const char* key, const std::optional<T>& v) {
  // Tests for presence, not for the value: a timestamp of 0 or an empty string is still written,
  // and only an empty optional leaves the key out.
  if (v) obj[key] = *v;
}

}  // namespace

// Builds the body for the held variant and then wraps it in an object with the variant's name as
// its one key. The input is not changed; its buffers are copied into the tree.
nlohmann::json runtime_data_to_json(const RuntimeData& value) {
  nlohmann::json body;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // if constexpr compiles just the branch that fits T, so each branch can use members that
        // the other variants lack.
        if constexpr (std::is_same_v<T, RuntimeData::Audio>) {
          nlohmann::json samples = nlohmann::json::array();
          // Samples are converted one by one because a NaN or infinite sample has no JSON number
          // and has to become null.
          for (float s : v.samples.as_slice()) samples.push_back(json_from_f32(s));
          body = {{"samples", std::move(samples)},
                  {"sample_rate", v.sample_rate},
                  {"channels", v.channels}};
          // The optional keys must follow the assignment to body, which replaces the whole object
          // and would drop keys added earlier.
          put_opt(body, "stream_id", v.stream_id);
          put_opt(body, "timestamp_us", v.timestamp_us);
          put_opt(body, "arrival_ts_us", v.arrival_ts_us);
          put_opt(body, "metadata", v.metadata);
        } else if constexpr (std::is_same_v<T, RuntimeData::Video>) {
          // Both arms of the codec choice become a json value, so a missing codec is an explicit
          // null and not a missing key.
          body = {{"pixel_data", bytes_json(v.pixel_data)},
                  {"width", v.width},
                  {"height", v.height},
                  {"format", std::string(name(v.format))},
                  {"codec", v.codec ? nlohmann::json(std::string(name(*v.codec))) : nullptr},
                  {"frame_number", v.frame_number},
                  {"timestamp_us", v.timestamp_us},
                  {"is_keyframe", v.is_keyframe}};
          put_opt(body, "stream_id", v.stream_id);
          put_opt(body, "arrival_ts_us", v.arrival_ts_us);
        } else if constexpr (std::is_same_v<T, RuntimeData::Image>) {
          body = {{"data", bytes_json(v.data)},
                  {"format", image_format_json(v.format)},
                  {"width", v.width},
                  {"height", v.height}};
          put_opt(body, "timestamp_us", v.timestamp_us);
          put_opt(body, "stream_id", v.stream_id);
          put_opt(body, "metadata", v.metadata);
        } else if constexpr (std::is_same_v<T, RuntimeData::Tensor>) {
          body = {{"data", bytes_json(v.data)}, {"shape", v.shape}, {"dtype", v.dtype}};
          put_opt(body, "metadata", v.metadata);
        } else if constexpr (std::is_same_v<T, RuntimeData::Numpy>) {
          body = {{"data", bytes_json(v.data)},
                  {"shape", v.shape},
                  {"dtype", v.dtype},
                  {"strides", v.strides},
                  {"c_contiguous", v.c_contiguous},
                  {"f_contiguous", v.f_contiguous}};
        } else if constexpr (std::is_same_v<T, RuntimeData::Json>) {
          // Stored as it is, so a null value gives {"Json": null}.
          body = v.value;
        } else if constexpr (std::is_same_v<T, RuntimeData::Text>) {
          body = v.text;
        } else if constexpr (std::is_same_v<T, RuntimeData::Binary>) {
          body = bytes_json(v.data);
        } else if constexpr (std::is_same_v<T, RuntimeData::ControlMessage>) {
          // message_type writes itself in the tagged form, which nests an object with its own
          // "type" key inside this body.
          body = {{"message_type", v.message_type.to_json()},
                  {"segment_id", v.segment_id ? nlohmann::json(*v.segment_id) : nullptr},
                  {"timestamp_ms", v.timestamp_ms},
                  {"metadata", v.metadata}};
        } else {
          // What remains for this branch is File. A variant type added without a branch of its own
          // would land here too, and fail to compile if it lacks these members.
          body = {{"path", v.path}};
          put_opt(body, "filename", v.filename);
          put_opt(body, "mime_type", v.mime_type);
          put_opt(body, "size", v.size);
          put_opt(body, "offset", v.offset);
          put_opt(body, "length", v.length);
          put_opt(body, "stream_id", v.stream_id);
        }
      },
      value.variant());
  nlohmann::json out = nlohmann::json::object();
  // The key comes from variant_name, giving for example {"Text": "hi"}.
  out[std::string(variant_name(value.kind()))] = std::move(body);
  return out;
}

base::JsonResult<RuntimeData> runtime_data_from_json_text(std::string_view text) {
  // Reads straight from the text, so errors can end with a line and column.
  return base::read_json_text<RuntimeData>(text);
}

base::JsonResult<RuntimeData> runtime_data_from_json(const nlohmann::json& value) {
  // Uses the same descriptions on a parsed tree, where no source position exists to report.
  return base::read_json_value<RuntimeData>(value);
}

}  // namespace larkspindle::types
