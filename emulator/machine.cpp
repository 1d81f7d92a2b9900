/*
 * Turns machine.toml into a Machine and a Machine back into text. LoadMachine stamps the file,
 * reads it and hands the text to ParseMachine, which screens it before toml++ sees it and then
 * descends from root to controllers to disks. One Reader goes along the whole way and keeps the
 * first problem found. The check for shared images comes last because it needs the resolved paths.
 * Good results are cached per directory behind a mutex and shared as const, and MachineWatch keeps
 * one of them for as long as the file stays the same.
 */
#include "machine.h"

#include "file_changes.h"
#include "files.h"
#include "machine_text.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

namespace tkemu {

const ControllerConfig *Machine::Find(int port) const {
    for (const auto &controller : controllers) {
        if (controller.port == port) {
            return &controller;
        }
    }
    return nullptr;
}

// The pointer reaches into the controllers vector, so adding or removing a controller can leave it
// dangling.
ControllerConfig *Machine::Find(int port) {
    for (auto &controller : controllers) {
        if (controller.port == port) {
            return &controller;
        }
    }
    return nullptr;
}

namespace {

// Collects the first problem with its place in the file.
struct Reader {
    std::string file;
    // Empty as long as nothing has failed; Fail relies on this to keep the first message.
    std::string error;

    // Returns false in every case, so that a reader can report and leave in one statement. Later
    // calls do not overwrite the first message.
    bool Fail(const toml::node *node, const std::string &field, const std::string &what) {
        if (!error.empty()) {
            return false;
        }
        uint32_t line = node ? node->source().begin.line : 0;
        error = file + ":" + std::to_string(line) + ": field " + field + ": " + what;
        return false;
    }

    // An absent optional key leaves *out alone, so whatever the caller put there beforehand is the
    // default. Both bounds are inclusive.
    bool Integer(const toml::table &table, const char *key, int64_t low, int64_t high, int64_t *out,
                 bool required = false) {
        const toml::node *node = table.get(key);
        if (!node) {
            // A missing key has no node of its own, so the error points at the table that should
            // hold it.
            return required ? Fail(&table, key, "missing") : true;
        }
        // value_exact does not convert: a float such as 1.0 or a boolean is refused here rather
        // than turned into an integer.
        auto value = node->value_exact<int64_t>();
        if (!value || *value < low || *value > high) {
            return Fail(node, key,
                        "must be an integer from " + std::to_string(low) + " to " +
                            std::to_string(high));
        }
        *out = *value;
        return true;
    }

    bool Boolean(const toml::table &table, const char *key, bool *out) {
        const toml::node *node = table.get(key);
        if (!node) {
            return true;
        }
        auto value = node->value_exact<bool>();
        if (!value) {
            return Fail(node, key, "must be true or false");
        }
        *out = *value;
        return true;
    }

    // The limit counts bytes, which equals characters because text outside ASCII is refused below.
    // As with Integer, an absent optional key leaves *out as it was.
    bool Text(const toml::table &table, const char *key, size_t limit, std::string *out,
              bool required = false) {
        const toml::node *node = table.get(key);
        if (!node) {
            return required ? Fail(&table, key, "missing") : true;
        }
        auto value = node->value_exact<std::string>();
        if (!value || value->size() > limit) {
            return Fail(node, key,
                        "must be a string of at most " + std::to_string(limit) + " characters");
        }
        // Escapes may spell characters outside ASCII; machine files hold none.
        if (std::any_of(value->begin(), value->end(),
                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
            return Fail(node, key, "must be ASCII");
        }
        *out = *value;
        return true;
    }
};

bool ReadDisk(Reader &reader, const std::string &dir, const toml::table &table, DiskConfig *disk) {
    // These are the defaults for keys left out, and they match the initial values in DiskConfig.
    // The wider type lets the range check see the number before it is narrowed.
    int64_t channel = 0, priority = 0, type = 1, speed = 2;
    // The chain stops at the first bad field, so the reader already holds its message when ok is
    // false.
    bool ok = reader.Text(table, "image", 4096, &disk->image, true) &&
              reader.Integer(table, "channel", 0, 255, &channel) &&
              reader.Integer(table, "priority", 0, 255, &priority) &&
              reader.Integer(table, "device_type", 0, 255, &type) &&
              reader.Text(table, "model", 40, &disk->model) &&
              reader.Text(table, "serial", 20, &disk->serial) &&
              reader.Integer(table, "link_speed", 0, 0xFFFFFFFF, &speed) &&
              reader.Boolean(table, "ncq", &disk->ncq) &&
              reader.Boolean(table, "present", &disk->present) &&
              reader.Boolean(table, "failed", &disk->failed);
    if (!ok) {
        return false;
    }
    std::string why;
    // The path is resolved once here, and ImagesDistinct later works on imagePath. The text as
    // written stays in image, which is what FormatMachine writes back.
    if (!ResolveInside(dir, disk->image, &disk->imagePath, &why)) {
        return reader.Fail(table.get("image"), "image", why);
    }
    // The ranges checked above fit these types, so the narrowing loses nothing.
    disk->channel = static_cast<uint8_t>(channel);
    disk->priority = static_cast<uint8_t>(priority);
    disk->deviceType = static_cast<uint8_t>(type);
    disk->linkSpeed = static_cast<uint32_t>(speed);
    return true;
}

bool ReadController(Reader &reader, const std::string &dir, const toml::table &table,
                    ControllerConfig *controller) {
    int64_t port = 0, status = 0;
    // The port is the one required number, from 0 to 31; status and foreign keep their defaults
    // when absent.
    if (!reader.Integer(table, "port", 0, kMaxPorts - 1, &port, true) ||
        !reader.Integer(table, "status", 0, 0xFFFFFFFF, &status) ||
        !reader.Boolean(table, "foreign", &controller->foreign)) {
        return false;
    }
    controller->port = static_cast<int>(port);
    controller->status = static_cast<uint32_t>(status);
    const toml::node *disks = table.get("disk");
    // A controller without disks is valid.
    if (!disks) {
        return true;
    }
    const toml::array *list = disks->as_array();
    if (!list || !list->is_array_of_tables()) {
        return reader.Fail(disks, "disk", "must be [[controller.disk]] tables");
    }
    if (list->size() > static_cast<size_t>(kMaxDisks)) {
        return reader.Fail(disks, "disk", "at most 14 disks per controller");
    }
    for (const toml::node &node : *list) {
        DiskConfig disk;
        if (!ReadDisk(reader, dir, *node.as_table(), &disk)) {
            return false;
        }
        // The place in this list becomes the DiskId, so the disks must be kept in file order and
        // none may be skipped.
        controller->disks.push_back(std::move(disk));
    }
    return true;
}

bool ReadMachine(Reader &reader, const std::string &dir, const toml::table &root,
                 Machine *machine) {
    std::string windows;
    // Set only when the key is there, so that an absent directory stays distinct from an empty
    // one.
    if (root.get("windows_directory")) {
        if (!reader.Text(root, "windows_directory", 259, &windows)) {
            return false;
        }
        machine->windowsDirectory = windows;
    }
    const toml::node *controllers = root.get("controller");
    if (!controllers) {
        return true;
    }
    const toml::array *list = controllers->as_array();
    if (!list || !list->is_array_of_tables()) {
        return reader.Fail(controllers, "controller", "must be [[controller]] tables");
    }
    for (const toml::node &node : *list) {
        ControllerConfig controller;
        if (!ReadController(reader, dir, *node.as_table(), &controller)) {
            return false;
        }
        // Looked up before the controller is added, or it would find itself. Find returns the
        // first match, so a second controller on the same port could not be reached by it.
        if (machine->Find(controller.port)) {
            return reader.Fail(&node, "port",
                               "port " + std::to_string(controller.port) + " is used twice");
        }
        machine->controllers.push_back(std::move(controller));
    }
    return true;
}

} // namespace

// toml++ runs into an unreachable branch of its Unicode tables on some
// non-ASCII characters, depending on where it meets them, so machine files
// are ASCII: anything else is refused by line before it is parsed.
static bool AsciiOnly(const std::string &file, const std::string &text, std::string *error) {
    const auto bad = std::find_if(text.begin(), text.end(),
                                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (bad == text.end()) {
        return true;
    }
    *error = file + ":" + std::to_string(1 + std::count(text.begin(), bad, '\n')) +
             ": a character outside ASCII; machine files are ASCII";
    return false;
}

// On failure the machine may be partly filled and must not be used. `error` may be null.
bool ParseMachine(const std::string &dir, const std::string &file, const std::string &text,
                  Machine *machine, std::string *error) {
    Reader reader{file, {}};
    machine->dir = dir;
    // The checks write through their error pointer without testing it, so they get the reader's
    // string, and the caller's is filled only if there is one.
    if (!AsciiOnly(file, text, &reader.error) || !MachineTextShallow(file, text, &reader.error)) {
        if (error) {
            *error = reader.error;
        }
        return false;
    }
    try {
        toml::table root = toml::parse(text, file);
        // When this returns false the reader holds the message, and control runs on past the
        // handlers to the shared copy below.
        if (ReadMachine(reader, dir, root, machine)) {
            return true;
        }
    } catch (const toml::parse_error &e) {
        // A parse_error is itself a std::exception, so its handler has to come first for the line
        // number to be kept.
        reader.error = file + ":" + std::to_string(e.source().begin.line) + ": " +
                       std::string(e.description());
    } catch (const std::exception &e) {
        reader.error = file + ": " + e.what();
    }
    if (error) {
        *error = reader.error;
    }
    return false;
}

// Two disks on one file would show the same sectors twice, as two free disks
// or two members: such a machine is refused. An image that cannot be
// reached is left to opening it, which names it.
static bool ImagesDistinct(const Machine &machine, const std::string &file, std::string *error) {
    // Device and inode identify the file itself, so two spellings of a path, a symbolic link or a
    // hard link count as the same image. The comparison spans all controllers of the machine.
    struct Seen {
        dev_t device;
        ino_t inode;
        const DiskConfig *disk;
    };
    std::vector<Seen> seen;
    for (const auto &controller : machine.controllers) {
        for (const auto &disk : controller.disks) {
            struct stat st {};
            if (::stat(disk.imagePath.c_str(), &st) != 0) {
                continue;
            }
            for (const Seen &other : seen) {
                if (other.device == st.st_dev && other.inode == st.st_ino) {
                    if (error) {
                        *error = file + ": images \"" + other.disk->image + "\" and \"" +
                                 disk.image + "\" are the same file";
                    }
                    return false;
                }
            }
            seen.push_back({st.st_dev, st.st_ino, &disk});
        }
    }
    return true;
}

std::shared_ptr<const Machine> LoadMachine(const std::string &dir, std::string *error) {
    struct Entry {
        FileStamp stamp;
        std::shared_ptr<const Machine> machine;
    };
    static std::mutex mutex;
    static std::map<std::string, Entry> cache;
    std::string path = JoinPath(dir, "machine.toml");
    // Taken before the file is read: if it changes in between, the new content is cached under the
    // old stamp, and the next call reads it again instead of trusting it.
    FileStamp stamp = StampOf(path);
    // Held through reading and parsing too, so callers arriving together wait for the first one's
    // result instead of working on the cache at once.
    std::lock_guard<std::mutex> hold(mutex);
    auto found = cache.find(dir);
    // A stamp with a negative size never matches, so the read below is tried and reports its own
    // error.
    if (found != cache.end() && found->second.stamp == stamp && stamp.size >= 0) {
        return found->second.machine;
    }
    std::string text;
    if (!ReadWholeFile(path, &text, error)) {
        return nullptr;
    }
    auto machine = std::make_shared<Machine>();
    if (!ParseMachine(dir, path, text, machine.get(), error) ||
        !ImagesDistinct(*machine, path, error)) {
        // Failures are not cached; the next call tries again.
        return nullptr;
    }
    // Replaces the entry for older content. Callers still holding the former machine keep it alive
    // through their shared_ptr.
    cache[dir] = Entry{stamp, machine};
    return machine;
}

MachineWatch::~MachineWatch() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::shared_ptr<const Machine> MachineWatch::Current(std::string *error) {
    // Counted before the file is looked at: a change from here on moves it.
    const std::optional<uint64_t> changes = FileChanges(dir_, "machine.toml");
    // Both are needed: after a failed load machine_ is null, so the next call looks at the file
    // again even if nothing has changed.
    if (fd_ >= 0 && machine_) {
        if (changes) {
            // If no count could be had last time, seen_ is empty and differs from any count, which
            // forces a fresh look.
            if (changes == seen_) {
                return machine_;
            }
        } else if (const FileStamp now = StampOfOpen(fd_); now.size >= 0 && now == stamp_) {
            return machine_;
        }
    }
    seen_ = changes;
    if (fd_ >= 0) {
        ::close(fd_);
    }
    // Dropped before loading, so that a failed load cannot leave the former machine to be served
    // later.
    machine_.reset();
    // The stamp is taken before the load: a change in between is seen next time.
    fd_ = ::open(JoinPath(dir_, "machine.toml").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) {
        stamp_ = StampOfOpen(fd_);
    }
    std::shared_ptr<const Machine> machine = LoadMachine(dir_, error);
    // If the open failed but the load succeeded, the machine is returned without being kept,
    // because there is no descriptor to check it against next time.
    if (fd_ >= 0 && machine) {
        machine_ = machine;
    }
    return machine;
}

// A TOML basic string: quotes, backslashes and control characters escaped.
static std::string Quote(const std::string &text) {
    std::string out = "\"";
    // Unsigned, because a plain char may be negative above 0x7F and would then pass for a control
    // character.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", c);
            out += escape;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

std::string FormatMachine(const Machine &machine) {
    std::ostringstream out;
    // Has to come before the first table header, since a key written after [[controller]] would
    // belong to that controller.
    if (machine.windowsDirectory) {
        out << "windows_directory = " << Quote(*machine.windowsDirectory) << "\n";
    }
    for (const auto &controller : machine.controllers) {
        out << "\n[[controller]]\nport = " << controller.port << "\nstatus = " << controller.status
            << "\nforeign = " << (controller.foreign ? "true" : "false") << "\n";
        // [[controller.disk]] attaches to the last [[controller]] above it, so each controller's
        // disks must follow it directly, in DiskId order.
        for (const auto &disk : controller.disks) {
            // The int casts matter: a uint8_t streams as a character, so channel 65 would come out
            // as A.
            out << "\n[[controller.disk]]\nimage = " << Quote(disk.image)
                << "\nchannel = " << int(disk.channel) << "\npriority = " << int(disk.priority)
                << "\ndevice_type = " << int(disk.deviceType) << "\nmodel = " << Quote(disk.model)
                << "\nserial = " << Quote(disk.serial) << "\nlink_speed = " << disk.linkSpeed
                << "\nncq = " << (disk.ncq ? "true" : "false")
                << "\npresent = " << (disk.present ? "true" : "false") << "\n";
            // Left out when false, which is what ReadDisk assumes for an absent key.
            if (disk.failed) {
                out << "failed = true\n";
            }
        }
    }
    return out.str();
}

bool SaveMachine(const Machine &machine, std::string *error) {
    return ReplaceFile(JoinPath(machine.dir, "machine.toml"), FormatMachine(machine), error);
}

} // namespace tkemu
