/*
 * Maps each folder upload, identified by owner and group, to one directory below the upload root,
 * and answers the review that predicts what publishing a name would meet. The choice is kept in a
 * folder journal in the state directory, which resolve_upload_folder consults first, so later
 * entries of a group land in the same directory. A folder of the group's own is prepared as a
 * marked staging folder and renamed into place; under skip or replace an existing folder is merged
 * into and remembered by identity. open_upload_destination builds on that and then walks down the
 * relative path.
 */
#include "transfer/upload_folders.h"

#include "foundation/json_text.h"

#include "transfer/crash_points.h"
#include "transfer/transfer_digest.h"
#include "transfer/transfer_names.h"
#include "transfer/upload_journal.h"

#include <cerrno>
#include <stdexcept>

namespace file_transfer {

  namespace {

    [[noreturn]] void fail(const char *text) {
      throw std::runtime_error(text);
    }

    constexpr unsigned most_name_variants = 10000;

    bool is_policy(const std::string &policy) {
      return policy == "keep-both" || policy == "skip" || policy == "replace";
    }

    // Writes the file before telling the index, so if the write throws, the index does not learn
    // of a journal that the disk lacks.
    void write_folder_journal(upload_journal &journal, const std::string &key, const nlohmann::json &folder) {
      journal.state->write_durably(key + ".json", json_text(folder));
      journal.folder_written(key, folder);
    }

    // Checks that the group's folder is still the one it made or merged into.
    void verify_selected_folder(const directory_handle &folder, const nlohmann::json &journal_entry, const std::string &key) {
      bool merged = journal_entry.contains("merged") && journal_entry.at("merged").get<bool>();
      // A merged folder was there before the group and got no marker, so the identity recorded at
      // the merge is compared. A folder made here is known by its marker file, which holds the
      // group key and travels with the rename.
      if (merged) {
        if (directory_identity(folder.fd) != journal_entry.at("identity").get<std::string>()) {
          fail("Destination folder identity changed");
        }
        return;
      }
      if (read_bounded(folder, folder_marker_name, state_file_limit) != key) {
        fail("Destination folder identity changed");
      }
    }

    // Moves the staging folder to the first free portable candidate name.
    std::string reserve_folder(upload_journal &journal, const std::string &key, const std::string &name, nlohmann::json &folder) {
      auto stage = key + ".stage";
      // A selected name is present here when an earlier attempt recorded its choice but the folder
      // is not in the root; that name is tried again first.
      std::string candidate = folder.contains("selected") ? folder.at("selected").get<std::string>() : name;
      // For "Photos" the tries are "Photos", "Photos (1)", "Photos (2)" and so on up to "Photos
      // (9999)". After a resumed "Photos (3)" that turns out to be taken, the count starts at
      // "Photos (1)", since n begins at 0 either way.
      for (unsigned n = 0;;) {
        // A numbered variant past the name length limit could be made but
        // never opened again, failing the group for good: it is skipped.
        if (is_allowed_path_component(candidate)) {
          if (entry_exists(journal.root->fd, candidate)) {
            folder.erase("selected");
          }
          else {
            // The choice goes to disk before the rename. After a crash just behind the rename,
            // resolve_upload_folder finds the selected folder in the root and checks its marker;
            // without the recorded name the folder could not be tied to its group.
            folder["selected"] = candidate;
            write_folder_journal(journal, key, folder);
            if (renames().no_replace(journal.state->fd, stage.c_str(), journal.root->fd, candidate.c_str()) == 0) {
              // Both directories are flushed before the state turns "ready", because a ready
              // journal whose folder is missing is treated as an error and not as a reason to
              // reserve again.
              sync_directory(journal.root->fd);
              sync_directory(journal.state->fd);
              crash_point("folder-rename");
              folder["state"] = "ready";
              write_folder_journal(journal, key, folder);
              return candidate;
            }
            // EEXIST means that something took the name after the check above, so the next
            // candidate is tried. Another name would not cure other errors.
            if (errno != EEXIST) {
              fail("Destination does not support atomic folder reservation");
            }
            folder.erase("selected");
          }
        }
        if (++n >= most_name_variants) {
          fail("Too many folder name collisions");
        }
        candidate = name + " (" + std::to_string(n) + ")";
      }
    }

  }  // namespace

  std::string group_key(const std::string &owner, const std::string &group) {
    // The key has 6 + 64 = 70 characters, the length at which the journal code cuts it out of file
    // names.
    return "group-" + sha256_text(owner + ":" + group);
  }

  std::string resolve_upload_folder(upload_journal &journal, const std::string &owner, const std::string &group,
                                    const std::string &name, const std::string &policy) {
    if (!is_request_id(group) || !is_portable_filename(name)) {
      fail("Invalid folder identity");
    }
    parse_upload_path(name);
    auto key = group_key(owner, group);
    auto journal_name = key + ".json";
    auto now = now_seconds();
    nlohmann::json folder;

    if (entry_exists(journal.state->fd, journal_name)) {
      folder = nlohmann::json::parse(read_bounded(*journal.state, journal_name, state_file_limit));
      // A group keeps its name and its policy for life: a later request that differs in either one
      // fails instead of moving the group. A journal without "conflict" counts as keep-both.
      if (folder.at("owner").get<std::string>() != owner || folder.at("group").get<std::string>() != group ||
          folder.at("name").get<std::string>() != name) {
        fail("Folder identity changed");
      }
      if (text_or(folder, "conflict", "keep-both") != policy) {
        fail("Folder conflict policy changed");
      }
      if (folder.contains("selected")) {
        auto selected = folder.at("selected").get<std::string>();
        // This serves both the later entries of a group and a restart after a crash between the
        // rename and the "ready" write. Rewriting "touched" also postpones the journal's expiry.
        if (entry_exists(journal.root->fd, selected)) {
          auto existing = open_child_directory(*journal.root, selected, false);
          verify_selected_folder(*existing, folder, key);
          folder["state"] = "ready";
          folder["touched"] = now;
          write_folder_journal(journal, key, folder);
          return selected;
        }
      }
      if (folder.at("state").get<std::string>() == "ready") {
        fail("Destination folder was moved or removed");
      }
      return reserve_folder(journal, key, name, folder);
    }

    // A new folder journal: each client has a share of its own, and the
    // client's journals that no record names any more go first.
    journal.make_folder_room(owner);
    // make_folder_room spares journals that records still name, so the share can still be full
    // here. The refusal is a transfer_refusal, which handle_upload_request answers without
    // resetting the journal.
    if (journal.index.folders_of(owner) >= most_folders_per_owner) {
      throw transfer_refusal(429, "Folder journal capacity reached");
    }
    // Merging needs no staging folder, so the journal starts out "ready". If no entry has the
    // name, skip and replace go on below and make a folder as keep-both does.
    if (policy != "keep-both" && entry_exists(journal.root->fd, name)) {
      auto existing = open_child_directory(*journal.root, name, false);
      folder = {{"owner", owner},   {"group", group},  {"name", name},
                {"selected", name}, {"state", "ready"}, {"merged", true},
                {"identity", directory_identity(existing->fd)}, {"conflict", policy}, {"touched", now}};
      write_folder_journal(journal, key, folder);
      return name;
    }
    {
      // The staging folder and its marker come before the journal. A crash in between leaves a
      // staging folder without a journal, which the next open removes; the other order could leave
      // a journal with nothing to rename.
      auto stage = open_child_directory(*journal.state, key + ".stage", true);
      stage->write_durably(folder_marker_name, key);
      sync_directory(stage->fd);
    }
    folder = {{"owner", owner}, {"group", group}, {"name", name}, {"state", "allocating"}, {"conflict", policy}, {"touched", now}};
    return reserve_folder(journal, key, name, folder);
  }

  directory_chain open_upload_destination(upload_journal &journal, const nlohmann::json &record, bool create) {
    directory_chain chain;
    chain.push_back(retain_directory(*journal.root));
    auto group = text_or(record, "group_id", "");
    if (group.empty()) {
      return chain;
    }
    auto folder = resolve_upload_folder(journal, record.at("owner").get<std::string>(), group, text_or(record, "group_name", ""),
                                        text_or(record, "conflict", "keep-both"));
    chain.push_back(open_child_directory(*chain.back(), folder, false));
    auto relative = text_or(record, "relative_path", "");
    if (relative.empty()) {
      return chain;
    }
    auto components = parse_relative_path(relative);
    // A file's last component is the file itself and is not opened: "a/b/c.txt" gives the chain
    // root, group folder, a, b. For a directory entry "a/b/c" the chain ends at c.
    if (text_or(record, "kind", "file") == "file") {
      components.pop_back();
    }
    for (const auto &component : components) {
      chain.push_back(open_child_directory(*chain.back(), component, create));
    }
    return chain;
  }

  transfer_reply review_upload(upload_journal &journal, std::string_view body) {
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object
    // and so gets the 400 below.
    auto request = nlohmann::json::parse(body, nullptr, false);
    if (!request.is_object() || !request.contains("name") || !request.at("name").is_string()) {
      return error_reply(400, "Invalid review metadata");
    }
    auto name = request.at("name").get<std::string>();
    auto policy = text_or(request, "conflict", "keep-both");
    bool directory_entry = text_or(request, "kind", "file") == "directory";
    if (!is_portable_filename(name) || !is_policy(policy)) {
      return error_reply(400, "Invalid review policy or name");
    }
    parse_upload_path(name);

    // Builds the successful answers, including those for entries that exist. A client sends
    // "expected" back in its create request, where it is compared with the destination once more.
    auto missing = [&](nlohmann::json expected, const char *action) {
      return transfer_reply {200, {{"status", true}, {"protocol", 2}, {"action", action}, {"expected", std::move(expected)},
                                   {"name", name}, {"conflict", policy}}};
    };
    const char *absent_action = directory_entry ? "directory" : "upload";

    directory_chain chain;
    chain.push_back(retain_directory(*journal.root));
    auto group = text_or(request, "group_id", "");
    if (!group.empty()) {
      auto group_name = text_or(request, "group_name", "");
      if (!is_portable_filename(group_name)) {
        return error_reply(400, "Invalid folder name");
      }
      parse_upload_path(group_name);
      // Under keep-both the group gets a folder of its own: nothing in it can collide.
      bool exists = false;
      if (policy != "keep-both" && entry_exists(chain.back()->fd, group_name)) {
        chain.push_back(open_child_directory(*chain.back(), group_name, false));
        exists = true;
      }
      auto relative = text_or(request, "relative_path", "");
      if (!relative.empty()) {
        auto components = parse_upload_path(relative);
        if (components.back() != name) {
          return error_reply(400, "Relative name mismatch");
        }
        components.pop_back();
        // The walk ends at the first missing component, as nothing can exist below it, and makes
        // no directories.
        for (const auto &component : components) {
          if (!exists) {
            break;
          }
          if (!entry_exists(chain.back()->fd, component)) {
            exists = false;
            break;
          }
          chain.push_back(open_child_directory(*chain.back(), component, false));
        }
      }
      if (!exists) {
        return missing(nullptr, absent_action);
      }
    }

    const auto &destination = *chain.back();
    if (!entry_exists(destination.fd, name)) {
      return missing(nullptr, absent_action);
    }
    if (directory_entry) {
      open_child_directory(destination, name, false);
      return missing({{"directory", true}}, "directory");
    }
    if (policy != "keep-both") {
      auto fingerprint = file_fingerprint(destination, name);
      // Tested before the move in the next statement, which leaves fingerprint null. A null here
      // means the file went away after the entry_exists check, so the action becomes "upload".
      bool vanished = fingerprint.is_null();
      return missing(std::move(fingerprint), vanished ? "upload" : policy.c_str());
    }
    // Under keep-both the answer gives the size and no fingerprint, as creation does not compare
    // "expected" for that policy.
    auto file = open_transfer_file(destination, name, false, false);
    return missing({{"exists", true}, {"bytes", regular_file_size(file->fd)}}, "keep-both");
  }

}  // namespace file_transfer
