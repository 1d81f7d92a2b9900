#include <memory>

#include "command_names.h"
#include "commands.h"

namespace lab {

namespace {

struct RegistryOptions {
    std::string name;
    std::string value;
};

struct FaultOptions {
    std::string command;
    uint32_t after = 0;
};

// The names `fault` takes, from the emulator's command table.
std::string DriverCommandNames() {
    std::string names;
    for (const char *name : tkemu::CommandNames()) {
        names += (names.empty() ? "" : ", ") + std::string(name);
    }
    return names;
}

} // namespace

void RegisterControllerCommands(CommandTable &table) {
    auto status = std::make_shared<uint32_t>(0);
    CLI::App *setStatus = table.Add(
        "set-status", "set the controller status word",
        [status](const Target &t, std::string *error) { return SetStatus(t, *status, error); });
    setStatus->add_option("STATUS", *status)->required();

    CLI::App *registry = table.AddGroup("registry", "change registry.reg");
    auto r = std::make_shared<RegistryOptions>();
    CLI::App *set = table.Add(
        "set", "set KEY\\VALUE_NAME to dword:N, hex:.. or text",
        [r](const Target &t, std::string *error) {
            // Only the directory is passed on, so a controller chosen in the target has no effect
            // here. The same holds for fault below.
            return RegistrySet(t.dir, r->name, r->value, error);
        },
        {}, registry);
    // The empty braces above stand for no usage check; they are needed to reach the parent
    // argument, which puts set below registry.
    set->add_option("NAME", r->name)->required();
    set->add_option("VALUE", r->value)->required();

    auto f = std::make_shared<FaultOptions>();
    CLI::App *fault = table.Add("fault", "make the N+1th such driver command fail",
                                [f](const Target &t, std::string *error) {
                                    return Fault(t.dir, f->command, f->after, error);
                                });
    fault->add_option("COMMAND", f->command, "the driver command: " + DriverCommandNames())
        ->required();
    fault->add_option("--after", f->after)->required();
}

} // namespace lab
