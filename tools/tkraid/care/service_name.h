// The Windows service that runs `tkraid monitor --service`.
#pragma once

namespace tkraid {

inline constexpr char kServiceName[] = "tkraid-monitor";
inline constexpr char kServiceDisplayName[] = "TKRaidAPI array monitor";

} // namespace tkraid
