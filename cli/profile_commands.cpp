// `quarvel profile create|delete|list|add-pst|default`: the MAPI profiles of this user.
#include <algorithm>
#include <iostream>
#include <memory>

#include "cli/command_frame.h"
#include "cli/host_commands.h"
#include "cli/host_paths.h"
#include "cli/profile_access.h"

namespace quarvel::cli {
namespace {

// One object serves all the profile subcommands; each binds just the fields it needs.
struct ProfileArgs {
  std::string name;
  bool makeDefault = false;
  std::filesystem::path file;
  bool json = false;
};

// Runs `action`, turning a ProfileError into the command's one-line error.
template <typename Action>
void Guarded(Action action) {
  try {
    action();
  } catch (const ProfileError& e) {
    FailCommand("profile", e.what());
  }
}

void List(const ProfileArgs& args) {
  // JSON is collected and printed after the last profile has been read, so a failure on the way
  // prints none of it. Plain text is written profile by profile, so earlier lines are already out
  // by then.
  Guarded([&] {
    nlohmann::json json = nlohmann::json::array();
    std::vector<ProfileInfo> profiles = ListProfiles();
    // Sorting makes the output independent of the profile table's order. The comparison is by byte
    // value, so "Zeta" comes before "alpha".
    std::sort(profiles.begin(), profiles.end(),
              [](const ProfileInfo& a, const ProfileInfo& b) { return a.name < b.name; });
    for (const ProfileInfo& profile : profiles) {
      std::vector<std::string> files;
      // This opens MAPI anew for each profile. A profile that disappears after ListProfiles has
      // returned raises an error, which ends the listing.
      for (const std::string& file : PstFilesOfProfile(profile.name)) files.push_back(HostPathFromWindowsText(file));
      if (args.json) {
        json.push_back({{"name", profile.name}, {"default", profile.isDefault}, {"pst_files", files}});
        continue;
      }
      std::cout << (profile.isDefault ? "* " : "  ") << profile.name << "\n";
      for (const std::string& file : files) std::cout << "      " << file << "\n";
    }
    if (args.json) PrintJson(json);
  });
}

}  // namespace

void AddProfileCommands(CLI::App& app) {
  // The callbacks run after this function has returned; each holds a copy of the pointer and so
  // keeps the arguments alive.
  auto args = std::make_shared<ProfileArgs>();
  CLI::App* profile = app.add_subcommand("profile", "Manage MAPI profiles: create, delete, list, add-pst, default");
  // Exactly one subcommand must be given, so the name bound by several of them is filled by one
  // alone.
  profile->require_subcommand(1);
  profile->footer(ExitStatusHelp());

  CLI::App* create = profile->add_subcommand("create", "Create an empty MAPI profile");
  create->add_option("name", args->name, "Profile name")->required();
  create->add_flag("--default", args->makeDefault, "Also make it the default profile");
  create->footer("Example: quarvel profile create Outlook --default");
  create->callback([args] {
    Guarded([&] {
      // The profile has to exist before it can become the default, so the order matters. If
      // creation fails, the exception skips the second step.
      CreateProfile(args->name);
      if (args->makeDefault) SetDefaultProfile(args->name);
    });
  });

  CLI::App* remove = profile->add_subcommand("delete", "Delete a MAPI profile with its services");
  remove->add_option("name", args->name, "Profile name")->required();
  remove->footer("Example: quarvel profile delete Outlook");
  remove->callback([args] { Guarded([&] { DeleteProfile(args->name); }); });

  CLI::App* list = profile->add_subcommand("list", "List the profiles (* marks the default) and their PST files");
  list->add_flag("--json", args->json, "As JSON");
  list->footer("Example: quarvel profile list --json");
  list->callback([args] { List(*args); });

  CLI::App* addPst = profile->add_subcommand("add-pst", "Add a PST file (created when missing) to a profile");
  addPst->add_option("name", args->name, "Profile name")->required();
  addPst->add_option("file", args->file, "PST file")->required();
  addPst->footer("Example: quarvel profile add-pst Outlook ~/mail/archive.pst");
  addPst->callback([args] {
    // The conversion stands outside the try block because it reports its own failure.
    const std::string windows = WindowsPathOrFail("profile", args->file);
    try {
      AddPstToProfile(args->name, windows);
    } catch (const ProfileError& e) {
      const std::string text = e.what();
      // Name the host path rather than its Windows form.
      const std::string host = AbsoluteHostPath(args->file).string();
      // The search at position 0 tests whether the text starts with the Windows path.
      // "Z:\mail\a.pst: in use" then becomes "/home/me/mail/a.pst: in use", while a message that
      // starts with the profile name is passed on unchanged.
      FailCommand("profile", text.rfind(windows, 0) == 0 ? host + text.substr(windows.size()) : text);
    }
  });

  CLI::App* makeDefault = profile->add_subcommand("default", "Make a profile the default profile");
  makeDefault->add_option("name", args->name, "Profile name")->required();
  makeDefault->footer("Example: quarvel profile default Outlook");
  // An unknown name ends here as the error "no such profile", raised by SetDefaultProfile and
  // reported by Guarded.
  makeDefault->callback([args] { Guarded([&] { SetDefaultProfile(args->name); }); });
}

}  // namespace quarvel::cli
