// link, readlink, resolve.
#include "exports/commands.h"
#include "library/library_calls.h"

namespace ktvhd_tool {

namespace {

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

}  // namespace

CommandDefinition LinkCommand() {
  return CommandDefinition{
      "link",
      RunLink,
      {"LINK TARGET [--junction]"},
      "write a text link, or a junction, that names TARGET",
      {"Without --junction, writes LINK as a text link: a small file holding TARGET as wide "
       "text, unchanged, so a relative TARGET stays relative to the folder that holds LINK. "
       "An existing file at LINK is replaced.",
       "With --junction, creates LINK as an empty folder carrying a mount-point reparse "
       "point to TARGET's full path; LINK must not exist yet.",
       "Give LINK the \".ktl\" extension to make disk commands follow it."},
      {{"LINK", false, "path of the link to write"},
       {"TARGET", false, "the path the link names (at most 259 characters)"}},
      {{"--junction", nullptr, "make a junction (a folder) instead of a text link"}},
      {"ktvhd link /srv/vm/base.ktl base.vhd",
       "ktvhd link /srv/vm/disks.ktl /srv/disks --junction"},
      {"link: the link's path", "target: the text stored", "kind: \"text\" or \"junction\""},
  };
}

namespace {

int RunReadLink(const CommandContext& context) {
  const std::string link = PathArgument(context.args.positionals[0]);
  std::string text;
  if (MaybeFailure failure = ReadLinkText(link, &text)) return ReportFailure(context, *failure);
  JsonObject json;
  json.Text("link", link).Text("text", text);
  return ReportSuccess(context, {text}, json);
}

}  // namespace

CommandDefinition ReadLinkCommand() {
  return CommandDefinition{
      "readlink",
      RunReadLink,
      {"LINK"},
      "print the text a link holds",
      {"Prints the text of a text link, or the target name of a junction or symbolic link, "
       "as stored: a relative text stays relative."},
      {{"LINK", false, "path of the link"}},
      {},
      {"ktvhd readlink /srv/vm/base.ktl"},
      {"link: the link's path", "text: the link text"},
  };
}

namespace {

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

}  // namespace

CommandDefinition ResolveCommand() {
  return CommandDefinition{
      "resolve",
      RunResolve,
      {"PATH"},
      "print the path a link resolves to",
      {"Reads the link at PATH and resolves a relative link text against the link's folder, "
       "exactly as disk commands do for names ending in \".ktl\". Fails when PATH cannot be "
       "read as a link; a disk command given that name would hand the name itself to the "
       "virtual disk service."},
      {{"PATH", false, "path of the link", Completes::kDisk}},
      {},
      {"ktvhd resolve /srv/vm/base.ktl"},
      {"path: the link's path", "resolved: the path it names",
       "followed_by_disk_commands: whether PATH has the \".ktl\" extension"},
  };
}

}  // namespace ktvhd_tool
