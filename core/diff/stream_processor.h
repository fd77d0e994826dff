// Stream processors: readers that each take a stream of one media type and
// yield a stream of another, so that a layer blob of any supported type
// becomes a plain tar stream ("application/vnd.oci.image.layer.v1.tar").
//
//   auto head = diff::NewProcessorChain(desc.MediaType, &blob);
//   auto next = HB_TRY(diff::GetProcessor(ctx, *head, payloads));
//
// Handlers are found in one process-wide registry, tried newest first: the
// built-in handler (compressed and plain layer types, registered at program
// start) is tried last, the binary handlers that the daemon registers from
// its `stream_processors` table before serving any request first. The
// registry only grows and has no lock: register before concurrent use.
//
// A binary processor is an external program: layer bytes on its standard
// input (straight from the previous program's output pipe when the input is
// itself a binary processor), the processed bytes on its standard output,
// the payload for its ID (a serialised google.protobuf.Any) on descriptor 3
// when there is one, and the input media type in STREAM_PROCESSOR_MEDIATYPE.
// A failure exit is reported by Err with the program's standard-error text,
// once the exit was collected; Read only sees the end of the stream.
//
// Thread-safety: the registry as above. A processor is read by one thread;
// Err and Wait may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "anykind/anykind.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/ioutil/ioutil.h"

namespace hullbay::diff {

inline constexpr char kMediaTypeEnvVar[] = "STREAM_PROCESSOR_MEDIATYPE";

class StreamProcessor : public ioutil::Reader {
 public:
  // The media type of the bytes it yields.
  virtual std::string MediaType() const = 0;
  virtual Result<void> Close() = 0;
};

// Optional capability: the descriptor (a pipe) the output can be read from
// directly. Owned by the processor.
class RawProcessor {
 public:
  virtual ~RawProcessor() = default;
  virtual int File() const = 0;
  // Closes the descriptor: a program downstream holds its own copy.
  virtual void ReleaseFile() = 0;
};

// Optional capability: an error of the processor's own, known only after
// its output was read (a binary processor's failed exit).
class ErrReporter {
 public:
  virtual ~ErrReporter() = default;
  virtual Error Err() = 0;
};

using Payloads = std::map<std::string, anykind::Any>;
// The input must outlive the processor made from it.
using StreamProcessorInit =
    std::function<Result<std::unique_ptr<StreamProcessor>>(const Context&, StreamProcessor& input, const Payloads&)>;
// Answers the init when it accepts the media type.
using Handler = std::function<std::optional<StreamProcessorInit>(const Context&, const std::string& media_type)>;

// Appends to the registry.
void RegisterProcessor(Handler h);
// The newest handler that accepts the input's media type makes the next
// processor (its init's error is returned as is; no other handler is
// tried). None accepts: "no processor for media-type".
Result<std::unique_ptr<StreamProcessor>> GetProcessor(const Context& ctx, StreamProcessor& input,
                                                      const Payloads& payloads);
// "no processor for media-type".
const Error& ErrNoProcessor();

// The head of a chain: `r` (which must outlive it) announced as `media_type`.
std::unique_ptr<StreamProcessor> NewProcessorChain(std::string media_type, ioutil::Reader* r);

// The handler of one configured processor: accepts exactly `accepts`.
Handler BinaryHandler(std::string id, std::string returns, std::vector<std::string> accepts, std::string path,
                      std::vector<std::string> args, std::vector<std::string> env);

class BinaryProcessor : public StreamProcessor, public RawProcessor, public ErrReporter {
 public:
  // Blocks until the exit was collected (then Err) or the context ends (its
  // error).
  virtual Result<void> Wait(const Context& ctx) = 0;
};

// Starts `path` with `args` (argv[0] not included) bound to `ctx`.
// Environment: ours, then `env`, then STREAM_PROCESSOR_MEDIATYPE=<input
// media type> (the last entry of a name wins).
Result<std::unique_ptr<BinaryProcessor>> NewBinaryProcessor(const Context& ctx, const std::string& input_media_type,
                                                            const std::string& output_media_type,
                                                            StreamProcessor& input, const std::string& path,
                                                            const std::vector<std::string>& args,
                                                            const std::vector<std::string>& env,
                                                            const anykind::Any* payload);

}  // namespace hullbay::diff
