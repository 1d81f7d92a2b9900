// The VS_VERSIONINFO tree: nodes of (wLength, wValueLength, wType, UTF-16 key,
// value, children), each starting on a 32-bit boundary from the tree's start.
#include <algorithm>
#include <cstring>

#include "platform/linux/version_bytes.h"
#include "platform/linux/version_resource.h"

namespace tkraid::platform::version {
namespace {

constexpr uint16_t kTextValue = 1;

struct Node {
    size_t start = 0;
    size_t end = 0;    // start + wLength
    size_t keyNul = 0; // offset of the key's terminating unit
    size_t valueStart = 0;
    size_t valueBytes = 0;
    size_t childrenStart = 0;
    uint16_t valueLength = 0;
    uint16_t type = 0;
};

// Parses the node at `start`, which must end by `limit`.
bool ParseNode(const uint8_t *data, size_t limit, size_t start, Node *node) {
    if (!InRange(start, 6, limit)) {
        return false;
    }
    const uint16_t length = Read16(data + start);
    if (length < 6 || !InRange(start, length, limit)) {
        return false;
    }
    node->start = start;
    node->end = start + length;
    node->valueLength = Read16(data + start + 2);
    node->type = Read16(data + start + 4);
    size_t pos = start + 6;
    while (pos + 2 <= node->end && Read16(data + pos) != 0) {
        pos += 2;
    }
    if (pos + 2 > node->end) {
        return false; // the key has no terminator inside the node
    }
    node->keyNul = pos;
    node->valueStart = std::min(AlignUp4(pos + 2), node->end);
    node->valueBytes = node->type == kTextValue ? size_t{node->valueLength} * 2 : node->valueLength;
    node->childrenStart = std::min(AlignUp4(node->valueStart + node->valueBytes), node->end);
    return true;
}

char Lower(unsigned value) {
    return static_cast<char>(value >= 'A' && value <= 'Z' ? value + ('a' - 'A') : value);
}

// Compares the node's key with `name` (its first `nameLength` characters),
// ASCII letters without regard to case.
bool KeyEquals(const uint8_t *data, const Node &node, const char *name, size_t nameLength) {
    const size_t keyUnits = (node.keyNul - node.start - 6) / 2;
    if (keyUnits != nameLength) {
        return false;
    }
    for (size_t i = 0; i < keyUnits; ++i) {
        const unsigned unit = Read16(data + node.start + 6 + 2 * i);
        if (unit > 0x7F || Lower(unit) != Lower(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

bool FindChild(const uint8_t *data, const Node &parent, const char *name, size_t nameLength,
               Node *child) {
    size_t pos = parent.childrenStart;
    while (pos < parent.end) {
        if (!ParseNode(data, parent.end, pos, child)) {
            return false;
        }
        if (KeyEquals(data, *child, name, nameLength)) {
            return true;
        }
        pos = AlignUp4(child->end);
    }
    return false;
}

// Walks the path's components from the root.
bool FindNode(const uint8_t *data, size_t treeLength, const char *path, Node *node) {
    if (!ParseNode(data, treeLength, 0, node)) {
        return false;
    }
    while (*path != '\0') {
        while (*path == '\\') {
            ++path;
        }
        const size_t length = std::strcspn(path, "\\");
        if (length == 0) {
            break;
        }
        Node child;
        if (!FindChild(data, *node, path, length, &child)) {
            return false;
        }
        *node = child;
        path += length;
    }
    return true;
}

size_t MirrorStart(size_t treeLength) {
    return AlignUp4(treeLength);
}

// A text value as the 8-bit copy of its units; it must end inside its node.
bool TextValue(const uint8_t *block, size_t treeLength, const Node &node, void **value,
               uint32_t *length) {
    size_t first = node.keyNul; // an empty value is the key's terminator
    size_t nul = node.keyNul;
    if (node.valueLength != 0) {
        first = nul = node.valueStart;
        while (nul + 2 <= node.end && Read16(block + nul) != 0) {
            nul += 2;
        }
        if (nul + 2 > node.end) {
            return false;
        }
    }
    *value = const_cast<uint8_t *>(block + MirrorStart(treeLength) + first / 2);
    *length = static_cast<uint32_t>((nul - first) / 2 + 1);
    return true;
}

} // namespace

size_t VersionTreeLength(const uint8_t *data, size_t size) {
    Node root;
    if (!ParseNode(data, size, 0, &root) ||
        !KeyEquals(data, root, "VS_VERSION_INFO", std::strlen("VS_VERSION_INFO"))) {
        return 0;
    }
    return root.end;
}

size_t VersionTreeLengthAt(const FileBytes &file, uint64_t offset, uint64_t size) {
    // A node's wLength is 16 bits: the root spans at most this many bytes.
    const uint64_t span = size < 0xFFFF ? size : 0xFFFF;
    std::vector<uint8_t> bytes;
    if (!ReadBytes(file, offset, static_cast<size_t>(span), &bytes)) {
        return 0;
    }
    return VersionTreeLength(bytes.data(), bytes.size());
}

size_t VersionBlockSize(size_t treeLength) {
    return MirrorStart(treeLength) + treeLength / 2 + 1;
}

void FillVersionBlock(const uint8_t *tree, size_t treeLength, uint8_t *block) {
    std::memcpy(block, tree, treeLength);
    const size_t mirror = MirrorStart(treeLength);
    std::memset(block + treeLength, 0, VersionBlockSize(treeLength) - treeLength);
    for (size_t o = 0; o + 1 < treeLength; o += 2) {
        const unsigned unit = Read16(tree + o);
        block[mirror + o / 2] = static_cast<uint8_t>(unit < 0x80 ? unit : '?');
    }
}

bool FindVersionValue(const uint8_t *block, const char *subBlock, void **value, uint32_t *length) {
    if (block == nullptr || subBlock == nullptr || value == nullptr || length == nullptr) {
        return false;
    }
    const size_t treeLength = Read16(block);
    Node node;
    if (!FindNode(block, treeLength, subBlock, &node)) {
        return false;
    }
    if (node.type == kTextValue) {
        return TextValue(block, treeLength, node, value, length);
    }
    *value = const_cast<uint8_t *>(block + node.valueStart);
    *length = static_cast<uint32_t>(std::min(node.valueBytes, node.end - node.valueStart));
    return true;
}

} // namespace tkraid::platform::version
