// The `quarvel pst` subcommand group: tools that work on a PST file directly (tree, dump, make, check).
#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "pst/messaging/pst_file.h"

namespace quarvel::cli {

// Adds `pst` with its subcommands to `app`. Each subcommand reports failure by throwing
// CLI::RuntimeError(1) after printing its one-line error to stderr.
void AddPstCommands(CLI::App& app);

void AddPstTreeCommand(CLI::App& pst);
void AddPstDumpCommand(CLI::App& pst);
void AddPstMakeCommand(CLI::App& pst);
void AddPstCheckCommand(CLI::App& pst);

// Opens the file or prints "quarvel pst: FILE: reason" and throws CLI::RuntimeError(1).
std::unique_ptr<pst::PstFile> OpenPstOrFail(const std::filesystem::path& file);
// Prints "quarvel pst: FILE: reason" and throws CLI::RuntimeError(1).
[[noreturn]] void Fail(const std::filesystem::path& file, const std::string& reason);

}  // namespace quarvel::cli
