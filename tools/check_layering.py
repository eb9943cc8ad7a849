#!/usr/bin/env python3
"""Fails when a runtime room includes a header of a room on a higher floor.

The runtime's rooms (runtime/src/<room>/) stand on floors: a room may include headers of its
own floor and the floors below it, never above. core/ is the ground every room uses and
includes nothing but the platform layer; app/ is the top (the entry and the start-up order).
A lower room that needs something from above exposes a hook the upper room fills.

The graphics room is a building of its own: each of its folders (gfx/<folder>/, gfx/nvn/<folder>/
for the NVN back end; sub-folders stand with their folder) stands on a floor of its own and
includes only folders below it, so no two folders include each other, directly or through others.

KNOWN holds the upward includes between rooms that are still to be turned into hooks or moves,
GFX_CYCLE_EDGES the pairs of graphics folders whose upward includes are still to be cut (none: the
graphics floors are clean); the lists may only shrink: a new upward include fails, and so does an
entry that no longer exists.
tools/gfx_includes.py prints the include sheet between the graphics folders.

Usage: check_layering.py [<runtime/src>]
"""
import pathlib
import re
import sys

# Floor of each room. Rooms of one floor may include each other.
FLOORS = {
    "platform": 0,
    "core": 1,
    "guest": 2,
    # The kernel and IPC are one subsystem: the SVC table calls into IPC, sessions are kernel objects.
    "kernel": 3, "ipc": 3,
    # Diagnostics are called from every room above the kernel (crash, hitch and load records);
    # what they read of those rooms reaches them through hooks.
    "diag": 4,
    "services": 5, "hid": 5, "audio": 5, "media": 5, "gfx": 5,
    "tt": 6,
    "play": 7,
    "ui": 8, "port": 8,
    "app": 9,
}

# Rooms that must reach no room above them, with no exceptions.
STRICT = {"platform", "core"}

# (including file under runtime/src, included header) pairs not yet mended.
KNOWN = {
    ("guest/guest_interface.cpp", "kernel/svc_table.h"),
    ("guest/guest_interface.cpp", "kernel/wait_reports.h"),
    ("guest/shared_memory_svc.cpp", "kernel/handle_table.h"),
    ("guest/shared_memory_svc.h", "kernel/kobject.h"),
    ("kernel/process_svc.cpp", "diag/run_summary.h"),
    ("ipc/service.cpp", "services/fs/guest_path.h"),
    # The play-settings load fills the play mode's state record, a stand-in until the play layer
    # owns that state and takes the loaded settings through a hook.
    ("hid/play_settings_file.cpp", "play/play_state.h"),
}

# Floors of the graphics folders, one folder a floor, from the Vulkan base up to what starts
# the NVN back end. A sub-folder stands with its folder (replay/trace with replay,
# pipelines/prewarm with pipelines: they are one room) unless it has a floor of its own here.
GFX_FLOORS = {
    # Device, entry points, layers, failure handling, allocator, memory, defragmentation,
    # statistics. What the rooms above need of the device they register (device_clients.h).
    "vulkan": 0,
    # SPIR-V reading and rewriting; what a rewrite needs of the rooms above is passed in.
    "spirv": 1,
    # The picture's settings and published output state, the HDR decision, the screenshots' encoding.
    "output/picture": 2,
    # The present path: renderer, swapchain, pacing, latency, screenshots.
    "present": 3,
    # The output pass drawn into the renderer's frame, the spatial upscalers, the compositor.
    "output": 4,
    # The NVN object model (objects, handles, the guest's structs), the recorded command list (its
    # record format and the handle registry) and the entry points on them.
    "nvn/api": 5,
    # Shader modules and the program stages.
    "nvn/shaders": 6,
    # Pipelines and their keys, layouts and prewarm: a stage module's variants are keyed by them.
    "nvn/pipelines": 7,
    # The render thread, its queue and the GPU context; the replay state record each frame carries,
    # the command-buffer barriers and the loading state, which the floors above record into.
    "nvn/submit": 8,
    # Textures: formats, layouts, uploads, untiling, transcoding.
    "nvn/textures": 9,
    # Render passes over the bound targets, their ends and preparation: the memory and the
    # bindings above end the open pass before their copies and barriers.
    "nvn/passes": 10,
    # Memory pools: imports, buffers, feedback, census.
    "nvn/memory": 11,
    # Bindings: descriptor sets, pool arrays, draw targets.
    "nvn/bind": 12,
    # Recording: command buffers, command memory, the record writers and decoder, the recording
    # entry points.
    "nvn/record": 13,
    # The replay of recorded lists, and its trace.
    "nvn/replay": 14,
    # Upscalers and frame generation, driven by the replay's draws.
    "upscale": 15,
    # The game's present: the game's frames to the renderer, frame generation and the output.
    "nvn/present": 16,
    # The overlay drawn over the presented picture, reading every room below.
    "overlay": 17,
    # What starts the NVN back end and wires its parts: it may include every floor below.
    "nvn/start": 18,
}

# Folders that must reach no folder above them, with no exceptions.
GFX_STRICT = {"vulkan", "spirv"}

# (folder, folder above it) pairs with includes still to cut: each closes a cycle between the
# graphics folders. The floors are clean and the list is empty; it may not grow: a new upward pair
# fails, and so does an entry whose folder no longer includes the one above.
GFX_CYCLE_EDGES = set()

INCLUDE = re.compile(r'^\s*#\s*include\s*"([a-z0-9_]+)/([^"]+)"', re.MULTILINE)


def gfx_room(rel: str):
    """The graphics folder of a path under runtime/src ("nvn/replay" for gfx/nvn/replay/trace/x.h;
    "output/picture" for gfx/output/picture/x.h, a sub-folder with a floor of its own)."""
    parts = rel.split("/")
    if len(parts) < 3 or parts[0] != "gfx":
        return None
    if parts[1] == "nvn":
        if len(parts) < 4:
            return None
        room, rest = "nvn/" + parts[2], parts[3:]
    else:
        room, rest = parts[1], parts[2:]
    if len(rest) > 1 and f"{room}/{rest[0]}" in GFX_FLOORS:
        return f"{room}/{rest[0]}"
    return room


def sources(src: pathlib.Path):
    """Every source under src (its path under src) with the headers of src it includes."""
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".inc") or not path.is_file():
            continue
        rel = path.relative_to(src).as_posix()
        yield rel, [f"{room}/{rest}" for room, rest in INCLUDE.findall(path.read_text(errors="replace"))]


def includes(src: pathlib.Path):
    """Every (including file, included header) pair of the sources under src."""
    for rel, headers in sources(src):
        for header in headers:
            yield rel, header


def gfx_faults(rel: str, header: str, seen: set):
    """The fault of one include between graphics folders (none when it points down)."""
    room, target = gfx_room(rel), gfx_room(header)
    if target is None or target == room:
        return []
    if target not in GFX_FLOORS:
        return [f"{rel}: includes {header} of graphics folder '{target}', which has no floor"]
    if GFX_FLOORS[target] < GFX_FLOORS[room]:
        return []
    if room not in GFX_STRICT and (room, target) in GFX_CYCLE_EDGES:
        seen.add((room, target))
        return []
    return [f"{rel}: includes {header} (gfx floor {GFX_FLOORS[target]}, {target}) from gfx floor "
            f"{GFX_FLOORS[room]} ({room})"]


def shared_floors():
    """The faults of graphics folders given the same floor: each folder stands on its own."""
    by_floor = {}
    for room, floor in GFX_FLOORS.items():
        by_floor.setdefault(floor, []).append(room)
    return [f"graphics folders {', '.join(sorted(rooms))} share floor {floor}: give each its own"
            for floor, rooms in sorted(by_floor.items()) if len(rooms) > 1]


def cycles(edges: set):
    """The cycles of a directed graph given as (from, to) pairs: one path per strongly connected
    group of two or more nodes, closed on its first node."""
    graph = {}
    for a, b in sorted(edges):
        graph.setdefault(a, []).append(b)
        graph.setdefault(b, [])
    index, low, stack, on_stack, groups = {}, {}, [], set(), []
    for root in sorted(graph):
        if root in index:
            continue
        # Tarjan's walk without recursion: (node, position in its successor list).
        work = [(root, 0)]
        while work:
            node, i = work.pop()
            if i == 0:
                index[node] = low[node] = len(index)
                stack.append(node)
                on_stack.add(node)
            if i < len(graph[node]):
                work.append((node, i + 1))
                nxt = graph[node][i]
                if nxt not in index:
                    work.append((nxt, 0))
                elif nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
                continue
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(set(group))
    paths = []
    for group in groups:
        # The shortest way back to the group's first node, breadth first inside the group.
        start = min(group)
        came = {start: None}
        queue = [start]
        end = None
        while queue and end is None:
            node = queue.pop(0)
            for nxt in graph[node]:
                if nxt == start:
                    end = node
                    break
                if nxt in group and nxt not in came:
                    came[nxt] = node
                    queue.append(nxt)
        path = [start]
        node = end
        while node != start:
            path.insert(1, node)
            node = came[node]
        paths.append(path + [start])
    return paths


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[1] / "runtime/src")
    faults = shared_floors()
    seen = set()
    gfx_seen = set()
    gfx_edges = set()
    for rel, headers in sources(src):
        room = rel.split("/", 1)[0]
        if room not in FLOORS:
            faults.append(f"{rel}: room '{room}' has no floor in tools/check_layering.py")
            continue
        if room == "gfx" and gfx_room(rel) not in GFX_FLOORS:
            faults.append(f"{rel}: graphics folder '{gfx_room(rel) or rel}' has no floor in tools/check_layering.py")
            continue
        for header in headers:
            target_room = header.split("/", 1)[0]
            if room == "gfx" and target_room == "gfx":
                faults += gfx_faults(rel, header, gfx_seen)
                pair = (gfx_room(rel), gfx_room(header))
                if pair[1] is not None and pair[0] != pair[1] and pair not in GFX_CYCLE_EDGES:
                    gfx_edges.add(pair)
                continue
            if target_room not in FLOORS or FLOORS[target_room] <= FLOORS[room]:
                continue
            if room not in STRICT and (rel, header) in KNOWN:
                seen.add((rel, header))
                continue
            faults.append(f"{rel}: includes {header} (floor {FLOORS[target_room]}) from floor {FLOORS[room]}")
    for path in cycles(gfx_edges):
        faults.append(f"graphics folders include each other: {' -> '.join(path)}")
    # An entry is stale only where its including side is in the tree checked (a fixture tree
    # holds a few folders).
    for rel, header in sorted(KNOWN - seen):
        if (src / rel).parent.is_dir():
            faults.append(f"{rel}: no longer includes {header}: remove it from KNOWN in tools/check_layering.py")
    for room, target in sorted(GFX_CYCLE_EDGES - gfx_seen):
        if (src / "gfx" / room).is_dir():
            faults.append(f"gfx/{room} no longer includes gfx/{target}: remove the pair from GFX_CYCLE_EDGES in "
                          "tools/check_layering.py")
    for line in faults:
        print(line)
    if faults:
        print(f"layering: {len(faults)} fault(s); a lower room exposes a hook that the upper room fills")
        return 1
    print("layering: every include points to the same floor or below")
    return 0


if __name__ == "__main__":
    sys.exit(main())
