/*
 * Turns the `mail` and `mail_from` keys into checked addresses, decides which events are mailed,
 * and builds the message and arguments for sendmail. Addresses are checked once, when
 * LoadMailSettings reads them, so MailMessage and SendmailArguments use them as they stand. Free
 * text bound for a header passes HeaderText, and an event's text and disk details enter the body
 * through BodyText. Message and arguments must come from the same settings, since sendmail takes
 * the recipients from the To line.
 */
#include "mail.h"

#include <cctype>
#include <cmath>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "failure.h"
#include "format.h"
#include "spares.h"

namespace tkraid {

namespace {

std::string CheckedAddress(const toml::node &node, const std::string &path, const char *key) {
    // A value that is not a string gives nothing here, so `mail = 5` fails with the same message
    // as a malformed address.
    const auto text = node.value<std::string>();
    if (!text || !IsMailAddress(*text)) {
        throw Failure(fmt::format("{} line {}: \"{}\" is a mail address like admin@example.org.",
                                  path, node.source().begin.line, key));
    }
    return *text;
}

// Printable ASCII only: line ends and other control bytes would start new
// headers, bytes beyond ASCII would need an encoding.
std::string HeaderText(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    return out;
}

// "Sun, 03 Jan 2027 22:56:00 +0000"
std::string MailDate(double seconds) {
    // floor rounds down before the epoch too: -0.5 becomes -1, where the cast alone would give 0.
    const auto t = static_cast<std::time_t>(std::floor(seconds));
    const std::tm utc = fmt::gmtime(t); // the thread-safe form of each system
    // Spelled out, because a mail date has English names whatever the locale.
    static constexpr const char *kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", kDays[utc.tm_wday % 7],
                       utc.tm_mday, kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour,
                       utc.tm_min, utc.tm_sec);
}

// The body's lines end in CRLF-free LF (sendmail converts); text from the
// disks becomes UTF-8.
std::string BodyText(const std::string &text) {
    std::string out;
    for (char c : Cp1252ToUtf8(text)) {
        out += c == '\r' ? '\n' : c;
    }
    return out;
}

} // namespace

bool IsMailAddress(const std::string &text) {
    // The last @ splits the address. An earlier one lands in the local part, where kLocal does not
    // list it, so a@b@c is refused.
    const auto at = text.rfind('@');
    if (text.empty() || text.size() > 254 || at == std::string::npos || at == 0 ||
        at + 1 == text.size()) {
        return false;
    }
    static constexpr std::string_view kLocal = "!#$%&'*+-/=?^_`{|}~.";
    for (std::size_t i = 0; i < at; ++i) {
        // isalnum is undefined for negative values, so the byte is made unsigned first.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && kLocal.find(static_cast<char>(c)) == std::string_view::npos) {
            return false;
        }
    }
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '-' && c != '.') {
            return false;
        }
    }
    // Neither part may start with a dash or a dot (an option word, an empty label).
    return text[0] != '-' && text[0] != '.' && text[at + 1] != '-' && text[at + 1] != '.';
}

MailSettings LoadMailSettings(const std::string &path) {
    const std::optional<toml::table> root = ReadConfiguration(path);
    MailSettings settings;
    if (!root) {
        return settings;
    }
    if (const toml::node *mail = root->get("mail")) {
        // A list adds its addresses in order, and an empty list leaves nobody to mail. The first
        // bad entry throws, so no half-read settings are returned.
        if (const toml::array *list = mail->as_array()) {
            for (const toml::node &one : *list) {
                settings.to.push_back(CheckedAddress(one, path, "mail"));
            }
        } else {
            settings.to.push_back(CheckedAddress(*mail, path, "mail"));
        }
    }
    if (const toml::node *from = root->get("mail_from")) {
        settings.from = CheckedAddress(*from, path, "mail_from");
    }
    return settings;
}

bool WantsMail(const Event &event) {
    // The test event passes by its name, so it is mailed even at Info.
    return event.severity != Severity::Info || event.name == "TestMessage";
}

std::string MailMessage(const MailSettings &settings, const Event &e, const std::string &host) {
    std::string to;
    for (const std::string &address : settings.to) {
        to += (to.empty() ? "" : ", ") + address;
    }
    // For array 0 named mirror on host nas1 this gives: tkraid on nas1: DegradedArray array 0
    // "mirror".
    std::string subject = fmt::format("tkraid on {}: {}", host, e.name);
    if (e.array) {
        subject += fmt::format(" array {} \"{}\"", e.array->index, e.array->name);
    }
    std::string out;
    if (!settings.from.empty()) {
        out += fmt::format("From: {}\n", settings.from);
    }
    // The empty line at the end closes the headers. What is added after it is body, where UTF-8
    // may stand.
    out += fmt::format("To: {}\nSubject: {}\nDate: {}\nMIME-Version: 1.0\n"
                       "Content-Type: text/plain; charset=utf-8\n"
                       "Content-Transfer-Encoding: 8bit\nAuto-Submitted: auto-generated\n\n",
                       to, HeaderText(subject), MailDate(e.time));
    out += fmt::format("{} ({}) on {}", e.name, SeverityWord(e.severity), HeaderText(host));
    out += e.controller < 0 ? "" : fmt::format(", controller {}", e.controller);
    out += fmt::format(", at {}:\n\n{}\n", IsoTime(e.time), BodyText(e.text));
    if (e.disk) {
        out += BodyText(
            fmt::format("\nDisk {}: {}, serial {}\n", e.disk->id, e.disk->model, e.disk->serial));
    }
    out += "\nSee `tkraid arrays` and `tkraid events` on the machine.\n";
    return out;
}

std::vector<std::string> SendmailArguments(const MailSettings &settings) {
    std::vector<std::string> out{"-t", "-oi"};
    if (!settings.from.empty()) {
        // The sender is an argument of its own after -f; IsMailAddress refuses a leading dash, so
        // it cannot read as another option.
        out.insert(out.end(), {"-f", settings.from});
    }
    return out;
}

} // namespace tkraid
