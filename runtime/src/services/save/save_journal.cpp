#include "services/save/save_journal.h"

#include <algorithm>
#include <map>
#include <system_error>

namespace zelk::services {

namespace fs = std::filesystem;

namespace {

constexpr const char* kJournalMagic = "QORNJRNL 1";

enum class Kind { File, Dir };

// Every entry of a tree by volume path. Links are neither followed nor listed: a save holds
// only what the game wrote through the volume.
bool walk_tree(const fs::path& root, std::map<std::string, Kind>* out, std::string* error) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) return true;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (ec) break;
        std::string rel = "/" + it->path().lexically_relative(root).generic_string();
        if (fs::is_directory(st))
            (*out)[rel] = Kind::Dir;
        else if (fs::is_regular_file(st))
            (*out)[rel] = Kind::File;
    }
    if (ec) {
        if (error) *error = "cannot list " + root.string() + ": " + ec.message();
        return false;
    }
    return true;
}

bool under(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

bool fail(std::string* error, const std::string& text, const std::error_code& ec) {
    if (error) *error = text + ": " + ec.message();
    return false;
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

fs::path volume_host_path(const fs::path& root, const std::string& path) {
    if (!is_volume_path(path)) return {};
    if (path == "/") return root;
    // Never through a link planted in the save folder: it could lead anywhere.
    fs::path walk = root;
    std::error_code ec;
    for (const auto& part : fs::path(path.substr(1))) {
        walk /= part;
        if (fs::is_symlink(fs::symlink_status(walk, ec))) return {};
    }
    return walk;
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
    return text;
}

bool parse_journal(const std::string& text, JournalRecord* record, std::string* error) {
    auto bad = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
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

bool plan_commit(const fs::path& committed, const fs::path& staging, JournalRecord* out, std::string* error) {
    JournalRecord record;
    std::error_code ec;
    // A staging copy that vanished (removed by another process) would read as "delete
    // everything".
    if (!fs::is_directory(fs::symlink_status(staging, ec))) {
        if (error) *error = "the staging copy " + staging.string() + " is gone";
        return false;
    }
    std::map<std::string, Kind> old_tree, new_tree;
    if (!walk_tree(committed, &old_tree, error) || !walk_tree(staging, &new_tree, error)) return false;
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
        if (it != old_tree.end() && it->second == Kind::File) {
            // Staged files start as hard links of the committed ones and are copied on their
            // first write: one that is still the same file is unchanged.
            std::error_code ec;
            if (fs::equivalent(volume_host_path(committed, path), volume_host_path(staging, path), ec))
                continue;
        }
        record.ops.push_back({JournalOp::MoveFile, path});
    }
    out->ops = std::move(record.ops);
    return true;
}

bool apply_journal(const JournalRecord& record, const fs::path& committed, const fs::path& staging,
                   std::string* error) {
    std::error_code ec;
    fs::create_directories(committed, ec);
    if (ec) return fail(error, "cannot make " + committed.string(), ec);
    for (const JournalOp& op : record.ops) {
        const fs::path target = volume_host_path(committed, op.path);
        if (target.empty()) continue;
        const fs::file_status st = fs::symlink_status(target, ec);
        ec.clear();
        switch (op.kind) {
        case JournalOp::DeleteFile:
            if (fs::is_regular_file(st) || fs::is_symlink(st)) {
                fs::remove(target, ec);
                if (ec) return fail(error, "cannot remove " + target.string(), ec);
            }
            break;
        case JournalOp::DeleteDir:
            if (fs::is_directory(st)) {
                fs::remove_all(target, ec);
                if (ec) return fail(error, "cannot remove " + target.string(), ec);
            }
            break;
        case JournalOp::MakeDir:
            if (!fs::is_directory(st)) {
                if (fs::exists(st)) fs::remove(target, ec);
                fs::create_directories(target, ec);
                if (ec) return fail(error, "cannot make " + target.string(), ec);
            }
            break;
        case JournalOp::MoveFile: {
            const fs::path source = volume_host_path(staging, op.path);
            if (!fs::is_regular_file(fs::symlink_status(source, ec))) break; // moved already
            ec.clear();
            fs::create_directories(target.parent_path(), ec);
            ec.clear();
            if (fs::is_directory(st)) fs::remove_all(target, ec);
            ec.clear();
            fs::rename(source, target, ec);
            if (ec) return fail(error, "cannot move " + source.string() + " to " + target.string(), ec);
            break;
        }
        }
    }
    return true;
}

} // namespace zelk::services
