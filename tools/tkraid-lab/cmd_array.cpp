/*
 * Declares the commands that work on an array: one that marks a mirror dirty and two that copy
 * between its volume and a file. Parsing fills the option storage, and the stored lambda reads it
 * when CommandTable::Run calls it.
 */
#include <memory>

#include "commands.h"

namespace lab {

namespace {

// How the array commands name their array: as tkraid does.
constexpr const char *kArrayHelp = "the array's row in `tkraid arrays`, or its name";

struct FileOptions {
    std::string array;
    std::string file;
};

// A command over an array's volume and a file.
void AddFileCommand(CommandTable &table, const char *name, const char *help,
                    bool (*action)(const Target &, const std::string &, const std::string &,
                                   std::string *)) {
    // CLI11 keeps references to these fields and writes them during parsing, after this function
    // has returned. The lambda's copy of the pointer, held in the table, keeps them alive until
    // then.
    auto o = std::make_shared<FileOptions>();
    CLI::App *command = table.Add(name, help, [o, action](const Target &t, std::string *error) {
        return action(t, o->array, o->file, error);
    });
    command->add_option("ARRAY", o->array, kArrayHelp)->required();
    command->add_option("FILE", o->file)->required();
}

} // namespace

void RegisterArrayCommands(CommandTable &table) {
    auto array = std::make_shared<std::string>();
    CLI::App *dirty =
        table.Add("dirty", "mark a mirror as after an unclean shutdown",
                  [array](const Target &t, std::string *error) { return Dirty(t, *array, error); });
    dirty->add_option("ARRAY", *array, kArrayHelp)->required();
    AddFileCommand(table, "write-array", "write FILE to the array's volume", WriteArray);
    AddFileCommand(table, "read-array", "read the array's volume into FILE", ReadArray);
}

} // namespace lab
