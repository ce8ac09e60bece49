// link, readlink, resolve.
#include "exports/commands.h"
#include "library/library_calls.h"

namespace ktvhd_tool {

int RunLink(const CommandContext& context) {
  const std::string link = PathArgument(context.args.positionals[0]);
  // The target is stored as given: a relative text is relative to the
  // link's folder, not to ours.
  const std::string& target = context.args.positionals[1];
  const bool junction = context.args.Has("--junction");
  if (MaybeFailure failure = WriteLink(link, target, junction))
    return ReportFailure(context, *failure);
  JsonObject json;
  json.Text("link", link).Text("target", target).Text("kind", junction ? "junction" : "text");
  return ReportSuccess(
      context, {link + " -> " + target + (junction ? " (junction)" : " (text link)")}, json);
}

int RunReadLink(const CommandContext& context) {
  const std::string link = PathArgument(context.args.positionals[0]);
  std::string text;
  if (MaybeFailure failure = ReadLinkText(link, &text)) return ReportFailure(context, *failure);
  JsonObject json;
  json.Text("link", link).Text("text", text);
  return ReportSuccess(context, {text}, json);
}

int RunResolve(const CommandContext& context) {
  const std::string path = PathArgument(context.args.positionals[0]);
  std::string resolved;
  if (MaybeFailure failure = ResolveLink(path, &resolved)) return ReportFailure(context, *failure);
  JsonObject json;
  json.Text("path", path)
      .Text("resolved", resolved)
      .Bool("followed_by_disk_commands", HasLinkExtension(path));
  return ReportSuccess(context, {resolved}, json);
}

}  // namespace ktvhd_tool
