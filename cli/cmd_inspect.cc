// ctrimg inspect: what the store holds of one image, as JSON.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "cli/flags.h"
#include "oci/platform.h"

namespace ctrimg::cli {
namespace {

using nlohmann::ordered_json;

// AddInspect binds these to the parser and RunInspect reads them; `ref` is a list of which only
// the front is used.
struct InspectFlags {
  PlatformFlags platform;
  std::vector<std::string> ref;
};

void AddInspect(CLI::App& app, InspectFlags& f) {
  f.platform.AddOne(app, "OS/ARCH[/VARIANT] to show instead of the host's");
  AddRef(app, f.ref, "the image; short names are on docker.io");
}

// Callers add their own keys to the object returned, such as "stored" or "snapshot", and these
// then follow the shared ones. A descriptor without a platform gets no "platform" key rather than
// a null.
ordered_json DescriptorJson(const transfer::Descriptor& d) {
  ordered_json o;
  o["mediaType"] = d.media_type;
  o["digest"] = d.digest;
  o["size"] = d.size;
  if (d.platform) o["platform"] = transfer::FormatPlatform(*d.platform);
  return o;
}

ordered_json StringList(const std::vector<std::string>& v) {
  // Starting from array() makes an empty list print as []; a default-constructed value would print
  // as null.
  ordered_json a = ordered_json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

ordered_json StringMap(const std::map<std::string, std::string>& m) {
  // As with the lists, an empty map has to print as {} and not null. Keys come out sorted, because
  // std::map iterates in key order.
  ordered_json o = ordered_json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// ordered_json keeps insertion order, so the order of the assignments below is the order of the
// output. Fields that may be empty, such as "user" or "cmd", are still written; only "platform",
// "variant", "comment" and "emptyLayer" are left out when they have nothing to say.
std::string InspectionJson(const ImageInspection& in) {
  ordered_json o;
  o["name"] = in.Name;
  o["target"] = DescriptorJson(in.Target);
  o["labels"] = StringMap(in.Labels);
  o["createdAt"] = in.CreatedAt;
  o["updatedAt"] = in.UpdatedAt;
  o["pinned"] = in.Pinned;
  ordered_json platforms = ordered_json::array();
  for (const auto& p : in.Platforms) {
    ordered_json e = DescriptorJson(p.Manifest);
    e["stored"] = p.Stored;
    // Each finished element is moved into its array, and `e` is made anew on the next round, so no
    // key carries over from one element to another.
    platforms.push_back(std::move(e));
  }
  o["platforms"] = std::move(platforms);
  o["manifest"] = DescriptorJson(in.Manifest);
  ordered_json c;
  c["digest"] = in.ConfigDigest;
  c["os"] = in.Config.Os;
  c["architecture"] = in.Config.Architecture;
  if (!in.Config.Variant.empty()) c["variant"] = in.Config.Variant;
  c["created"] = in.Config.Created;
  c["entrypoint"] = StringList(in.Config.Entrypoint);
  c["cmd"] = StringList(in.Config.Cmd);
  c["env"] = StringList(in.Config.Env);
  c["workingDir"] = in.Config.WorkingDir;
  c["user"] = in.Config.User;
  c["labels"] = StringMap(in.Config.Labels);
  ordered_json history = ordered_json::array();
  for (const auto& h : in.Config.History) {
    ordered_json e;
    e["created"] = h.Created;
    e["createdBy"] = h.CreatedBy;
    if (!h.Comment.empty()) e["comment"] = h.Comment;
    if (h.EmptyLayer) e["emptyLayer"] = true;
    history.push_back(std::move(e));
  }
  c["history"] = std::move(history);
  o["config"] = std::move(c);
  ordered_json layers = ordered_json::array();
  for (const auto& l : in.Layers) {
    ordered_json e = DescriptorJson(l.Blob);
    e["snapshot"] = l.Snapshot;
    layers.push_back(std::move(e));
  }
  o["layers"] = std::move(layers);
  o["snapshotter"] = in.Snapshotter;
  // Labels, env and history are text from the image and may not be valid UTF-8. The default
  // handler would throw on such bytes; `replace` writes U+FFFD in their place. The `false` leaves
  // valid non-ASCII text unescaped.
  return o.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

Result<void> RunInspect(Context& ctx, InspectFlags& f) {
  // The platform and the name are settled before the connect, so a mistake in either is told
  // without a daemon.
  ASSIGN_OR_RETURN(std::optional<transfer::Platform> platform, f.platform.One(ctx));
  ASSIGN_OR_RETURN(const std::string ref, FullReference(ctx, f.ref.front()));
  ASSIGN_OR_RETURN(Containerd * im, ctx.ImageManager());
  ASSIGN_OR_RETURN(ImageInspection in, im->Inspect(ref, platform));
  if (ctx.interrupted()) return Ok();
  ctx.Out(InspectionJson(in));
  return Ok();
}

}  // namespace

Command InspectCommand() {
  return MakeCommand<InspectFlags>("inspect", "show what the store holds of an image, as JSON",
                                   AddInspect, RunInspect);
}

}  // namespace ctrimg::cli
