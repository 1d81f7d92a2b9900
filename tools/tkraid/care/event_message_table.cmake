# Writes event_message_table.h from event_messages.mc: every event name with
# its message ID from the header windmc makes, so that the two cannot differ.
# Arguments: -DMC=... -DOUTPUT=...
file(STRINGS ${MC} symbols REGEX "^SymbolicName=TKRAID_EVENT_")
set(text "// Made from event_messages.mc: each event name's message ID.\n#pragma once\n\n")
string(APPEND text "#include <windows.h>\n\n#include \"event_messages.h\"\n\nnamespace tkraid {\n\n")
string(APPEND text "struct EventMessage {\n    const char *name;\n    unsigned long id;\n};\n\n")
string(APPEND text "inline constexpr EventMessage kEventMessages[] = {\n")
foreach(line IN LISTS symbols)
  string(REGEX REPLACE "^SymbolicName=TKRAID_EVENT_([A-Za-z0-9]+).*$" "\\1" name "${line}")
  string(APPEND text "    {\"${name}\", TKRAID_EVENT_${name}},\n")
endforeach()
string(APPEND text "};\n\n} // namespace tkraid\n")
file(WRITE ${OUTPUT}.new "${text}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
