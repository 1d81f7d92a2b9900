// Small helpers of the console: building elements (text only ever as text
// nodes, never as HTML) and the figures people read.

export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === false || value === null || value === undefined) continue;
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return node;
}

const svgNs = "http://www.w3.org/2000/svg";

export function svg(tag, attrs) {
  const node = document.createElementNS(svgNs, tag);
  for (const [key, value] of Object.entries(attrs || {})) node.setAttribute(key, String(value));
  return node;
}

export function byId(id) { return document.getElementById(id); }

export function classes(...names) { return names.filter(Boolean).join(" ") || null; }

export function humanSize(sectors) {
  let value = sectors * 512;
  for (const unit of ["B", "KiB", "MiB", "GiB", "TiB"]) {
    if (value < 1024 || unit === "TiB") return unit === "B" ? `${value} B` : `${value.toFixed(1)} ${unit}`;
    value /= 1024;
  }
  return "";
}

export function humanRate(bytesPerSecond) {
  return bytesPerSecond ? `${humanSize(bytesPerSecond / 512)}/s` : "";
}

// "45 s left", "3 min left", "2 h 5 min left"
export function humanLeft(seconds) {
  if (seconds === null || seconds === undefined || !isFinite(seconds)) return "";
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s left`;
  if (s < 3600) return `${Math.round(s / 60)} min left`;
  return `${Math.floor(s / 3600)} h ${Math.round((s % 3600) / 60)} min left`;
}

export function clock(date) {
  return date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });
}

export const levelNames = { 0: "RAID 0", 1: "RAID 1", 2: "RAID 10", 3: "JBOD", 4: "RAID 5" };

// The data each member holds: what a rebuild, an initialisation or a resync
// moves onto one disk.
export function memberSectors(array) {
  const n = array.members.length || 1;
  switch (array.raid_type) {
    case 1: return array.size_sectors;
    case 2: return array.size_sectors / Math.max(1, n / 2);
    case 4: return array.size_sectors / Math.max(1, n - 1);
    default: return array.size_sectors / n;
  }
}
