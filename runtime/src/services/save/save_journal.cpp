#include "services/save/save_journal.h"

#include "platform/folder_handle.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <system_error>

namespace zelk::services {

namespace {

constexpr const char* kJournalMagic = "QORNJRNL 2";
// Records of builds before the checksum: nothing tells an intact one from a damaged one.
constexpr const char* kUncheckedMagic = "QORNJRNL 1";
constexpr const char* kCheckPrefix = "check ";

// CRC-64 as xz computes it (ECMA-182 polynomial, reflected, all ones in and out): every change of
// up to 64 bits in a row is caught, any other damage all but surely.
uint64_t crc64(const std::string& bytes) {
    static const auto table = [] {
        std::array<uint64_t, 256> t{};
        for (uint64_t i = 0; i < 256; ++i) {
            uint64_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0xC96C5795D7870F42ull : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint64_t crc = ~0ull;
    for (unsigned char b : bytes)
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

enum class Kind { File, Dir };

// Every entry of a tree by volume path, reached from the save's folder; false on a link (never
// followed) or anything else that is neither file nor folder: a save holds only what the game
// wrote through the volume.
bool walk_tree(const platform::FolderHandle& base, const std::string& root, std::map<std::string, Kind>* out,
               std::string* error) {
    const platform::EntryKind top = base.kind(root);
    if (top == platform::EntryKind::Missing) return true;
    std::vector<std::string> folders{""};
    while (!folders.empty()) {
        const std::string at = folders.back();
        folders.pop_back();
        std::vector<platform::FolderEntry> entries;
        if (!base.list(at.empty() ? root : root + at, &entries)) {
            if (error) *error = "cannot list " + root + at;
            return false;
        }
        for (const platform::FolderEntry& e : entries) {
            const std::string path = at + "/" + e.name;
            if (e.kind == platform::EntryKind::Folder) {
                (*out)[path] = Kind::Dir;
                folders.push_back(path);
            } else if (e.kind == platform::EntryKind::File) {
                (*out)[path] = Kind::File;
            } else {
                // Nothing the game wrote: a link put in while the save was open. A commit
                // would follow it or drop what it replaced; neither is done.
                if (error) *error = root + path + " is neither a file nor a folder";
                return false;
            }
        }
    }
    return true;
}

bool under(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// Whether an entry on the way to root + path, or that entry itself, is a link (or another
// entry that is neither file nor folder): the step is left out, as a link is never followed.
bool passes_link(const platform::FolderHandle& base, const std::string& root, const std::string& path) {
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        if (base.kind(root + path.substr(0, at)) == platform::EntryKind::Other) return true;
        if (at == std::string::npos) return false;
    }
}

// The folder and its missing parents below the save's folder; false when one is not a folder.
bool make_folders(const platform::FolderHandle& base, const std::string& rel) {
    for (size_t at = rel.find('/');; at = rel.find('/', at + 1)) {
        const std::string part = at == std::string::npos ? rel : rel.substr(0, at);
        const platform::EntryKind k = base.kind(part);
        if (k == platform::EntryKind::Missing && !base.make_folder(part)) return false;
        if (k != platform::EntryKind::Missing && k != platform::EntryKind::Folder) return false;
        if (at == std::string::npos) return true;
    }
}

} // namespace

bool is_volume_path(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    if (path == "/") return true;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view seg(path.data() + start, end - start);
        if (seg.empty() || seg == "." || seg == "..") return false;
        for (unsigned char c : seg)
            if (c < 0x20 || c == 0x7F || c == '\\') return false;
        start = end + 1;
    }
    return true;
}

std::string volume_entry(const std::string& root, const std::string& path) {
    if (!is_volume_path(path)) return {};
    return path == "/" ? root : root + path;
}

std::string journal_check_line(const std::string& body) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(crc64(body)));
    return std::string(kCheckPrefix) + hex + "\n";
}

std::string format_journal(const JournalRecord& record) {
    std::string text = kJournalMagic;
    text += "\ngeneration " + std::to_string(record.generation) + "\n";
    for (const JournalOp& op : record.ops) {
        text += static_cast<char>(op.kind);
        text += ' ';
        text += op.path;
        text += '\n';
    }
    text += "end " + std::to_string(record.ops.size()) + "\n";
    return text + journal_check_line(text);
}

bool parse_journal(const std::string& whole, JournalRecord* record, std::string* error) {
    auto bad = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (whole.empty()) return bad("it is empty");
    const std::string first = whole.substr(0, whole.find('\n'));
    if (first == kUncheckedMagic)
        return bad(
            "it was written by an older build of Tervalis, without a checksum, so it cannot be verified");
    if (first != kJournalMagic) return bad("it is not a commit record");
    // The checksum line is the last one and covers every byte before it; checked first, so
    // nothing of a damaged record is read as a step. Only its own spelling matches (lowercase
    // digits: a case bit more must not read as the same number).
    const size_t cut = whole.size() < 2 ? std::string::npos : whole.rfind('\n', whole.size() - 2);
    if (whole.back() != '\n' || cut == std::string::npos) return bad("it is cut off");
    const std::string text = whole.substr(0, cut + 1);
    const std::string check = whole.substr(cut + 1);
    if (check.rfind(kCheckPrefix, 0) != 0) return bad("it is cut off: its checksum line is missing");
    if (check != journal_check_line(text)) return bad("its checksum does not match: it was damaged");
    JournalRecord out;
    size_t pos = 0;
    int line_no = 0;
    bool ended = false;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) return bad("the last line is cut off");
        const std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++line_no;
        if (ended) return bad("lines after the end line");
        if (line_no == 1) {
            if (line != kJournalMagic) return bad("not a save journal");
            continue;
        }
        if (line_no == 2) {
            if (line.rfind("generation ", 0) != 0) return bad("no generation line");
            // Exactly a decimal number: stoull alone takes "-1" and "2abc".
            const std::string digits = line.substr(11);
            if (digits.empty() || digits.size() > 20 ||
                digits.find_first_not_of("0123456789") != std::string::npos)
                return bad("bad generation line");
            try {
                out.generation = std::stoull(digits);
            } catch (...) {
                return bad("bad generation line");
            }
            continue;
        }
        if (line.rfind("end ", 0) == 0) {
            if (line.substr(4) != std::to_string(out.ops.size()))
                return bad("the end line's count does not match");
            ended = true;
            continue;
        }
        if (line.size() < 3 || line[1] != ' ') return bad("bad line " + std::to_string(line_no));
        const char k = line[0];
        if (k != JournalOp::DeleteFile && k != JournalOp::DeleteDir && k != JournalOp::MakeDir &&
            k != JournalOp::MoveFile)
            return bad("unknown step on line " + std::to_string(line_no));
        std::string path = line.substr(2);
        if (!is_volume_path(path) || path == "/") return bad("bad path on line " + std::to_string(line_no));
        out.ops.push_back({static_cast<JournalOp::Kind>(k), std::move(path)});
    }
    if (!ended) return bad("no end line");
    *record = std::move(out);
    return true;
}

bool plan_commit(const platform::FolderHandle& base, const std::string& committed, const std::string& staging,
                 JournalRecord* out, std::string* error) {
    JournalRecord record;
    // A staging copy that vanished (removed by another process) would read as "delete
    // everything"; one swapped for a link is no staging copy of ours.
    if (base.kind(staging) != platform::EntryKind::Folder) {
        if (error) *error = "the staging copy " + staging + " is gone";
        return false;
    }
    std::map<std::string, Kind> old_tree, new_tree;
    if (!walk_tree(base, committed, &old_tree, error) || !walk_tree(base, staging, &new_tree, error))
        return false;
    // Deletions: the top-most entries that the new tree lacks or holds as the other kind (map
    // order puts a folder before everything under it).
    std::string deleted_dir;
    for (const auto& [path, kind] : old_tree) {
        if (!deleted_dir.empty() && under(path, deleted_dir)) continue;
        auto it = new_tree.find(path);
        if (it != new_tree.end() && it->second == kind) continue;
        if (kind == Kind::Dir) {
            record.ops.push_back({JournalOp::DeleteDir, path});
            deleted_dir = path;
        } else {
            record.ops.push_back({JournalOp::DeleteFile, path});
        }
    }
    for (const auto& [path, kind] : new_tree) {
        if (kind != Kind::Dir) continue;
        auto it = old_tree.find(path);
        if (it == old_tree.end() || it->second != Kind::Dir) record.ops.push_back({JournalOp::MakeDir, path});
    }
    for (const auto& [path, kind] : new_tree) {
        if (kind != Kind::File) continue;
        auto it = old_tree.find(path);
        // Staged files start as hard links of the committed ones and are copied on their
        // first write: one that is still the same file is unchanged.
        if (it != old_tree.end() && it->second == Kind::File &&
            base.same_file(committed + path, staging + path))
            continue;
        record.ops.push_back({JournalOp::MoveFile, path});
    }
    out->ops = std::move(record.ops);
    return true;
}

bool apply_journal(const JournalRecord& record, const platform::FolderHandle& base,
                   const std::string& committed, const std::string& staging, std::string* error) {
    // The trees themselves swapped for links fail the replay: it goes on once they are folders.
    if (!make_folders(base, committed)) return fail(error, "cannot make " + committed);
    if (base.kind(staging) == platform::EntryKind::Other) return fail(error, staging + " is not a folder");
    for (const JournalOp& op : record.ops) {
        const std::string target = volume_entry(committed, op.path);
        if (target.empty() || target == committed || passes_link(base, committed, op.path)) continue;
        const platform::EntryKind st = base.kind(target);
        switch (op.kind) {
        case JournalOp::DeleteFile:
            if (st == platform::EntryKind::File || st == platform::EntryKind::Other) {
                if (!base.remove(target)) return fail(error, "cannot remove " + target);
            }
            break;
        case JournalOp::DeleteDir:
            if (st == platform::EntryKind::Folder && !base.remove_tree(target))
                return fail(error, "cannot remove " + target);
            break;
        case JournalOp::MakeDir:
            if (st != platform::EntryKind::Folder) {
                if (st != platform::EntryKind::Missing) base.remove(target);
                if (!make_folders(base, target)) return fail(error, "cannot make " + target);
            }
            break;
        case JournalOp::MoveFile: {
            const std::string source = volume_entry(staging, op.path);
            if (passes_link(base, staging, op.path) || base.kind(source) != platform::EntryKind::File)
                break; // moved already
            const std::string parent = target.substr(0, target.rfind('/'));
            if (!make_folders(base, parent)) return fail(error, "cannot make " + parent);
            if (st == platform::EntryKind::Folder) base.remove_tree(target);
            if (!base.rename(source, target)) return fail(error, "cannot move " + source + " to " + target);
            break;
        }
        }
    }
    return true;
}

} // namespace zelk::services
