// Mail about events, as administrators set it up for software RAID: the
// configuration file names who gets it (`mail`) and who sends it
// (`mail_from`); each mail is handed to the system's sendmail. What a disk
// reports (names, models, serials) never reaches a header unchecked.
#pragma once

#include <string>
#include <vector>

#include "events.h"

namespace tkraid {

struct MailSettings {
    std::vector<std::string> to; // none: no mail
    std::string from;            // empty: the mail system's default sender
};

// The mail settings of the configuration file (`mail`: an address or a list
// of them, `mail_from`: an address). A missing file or key: no mail. Throws
// Failure naming the file when an address is not a plain user@domain.
MailSettings LoadMailSettings(const std::string &path);

// Whether `text` is a plain address: local@domain in printable ASCII, without
// spaces, quotes, angle brackets, commas or anything else that would change
// what a header means.
bool IsMailAddress(const std::string &text);

// Which events are mailed: warnings, critical ones and TestMessage.
bool WantsMail(const Event &event);

// The message for sendmail -t: headers (the subject in printable ASCII only)
// and the event as UTF-8 text. `host` names the machine.
std::string MailMessage(const MailSettings &settings, const Event &event, const std::string &host);

// The arguments for sendmail: recipients from the To header (-t), a lone dot
// not ending the text (-oi), and the envelope sender when one is set.
std::vector<std::string> SendmailArguments(const MailSettings &settings);

} // namespace tkraid
