#!/usr/bin/env python3
"""Fails when a runtime room includes a header of a room on a higher floor.

The runtime's rooms (runtime/src/<room>/) stand on floors: a room may include headers of its
own floor and the floors below it, never above. core/ is the ground every room uses and
includes nothing but the platform layer; app/ is the top (the entry and the start-up order).
A lower room that needs something from above exposes a hook the upper room fills.

The graphics room is a building of its own: its folders (gfx/<folder>/, gfx/nvn/<folder>/ for
the NVN back end; sub-folders stand with their folder) have floors by the same rule.

KNOWN and GFX_KNOWN hold the upward includes that are still to be turned into hooks or moves;
the lists may only shrink: a new upward include fails, and so does an entry that no longer
exists. tools/gfx_includes.py prints the include sheet between the graphics folders.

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

# Floors of the graphics folders, from the Vulkan base up to the overlay drawn over everything.
GFX_FLOORS = {
    # Device, entry points, layers, failure handling, allocator, memory, defragmentation,
    # statistics. What the rooms above need of the device they register (device_clients.h).
    "vulkan": 0,
    # SPIR-V reading and rewriting; what a rewrite needs of the rooms above is passed in.
    "spirv": 1,
    # The present path (renderer, swapchain, pacing, latency, screenshots) and the picture
    # output; the output pass draws into the renderer's frame and the renderer takes the
    # output's kind and screenshots, so they share a floor.
    "present": 2, "output": 2,
    # Shader modules and pipelines: a stage module's variants are keyed by the pipeline keys.
    "nvn/shaders": 3, "nvn/pipelines": 3,
    # The NVN back end proper: the object model and entry points, recorded lists, the render
    # thread and its queue, pools, textures, bindings, passes and the replay. They share the GPU
    # context and the replay state, so they stand on one floor for now.
    "nvn/api": 4, "nvn/record": 4, "nvn/submit": 4, "nvn/memory": 4, "nvn/textures": 4,
    "nvn/bind": 4, "nvn/passes": 4, "nvn/replay": 4,
    # Upscalers and frame generation: the answer to the game's DLSS evaluations reads its
    # textures, the HUD-less capture and the temporal inputs come from its draws.
    "upscale": 5,
    # The game's present: the game's frames to the renderer, frame generation and the output.
    "nvn/present": 6,
    # The overlay drawn over the presented picture, reading every room below.
    "overlay": 7,
}

# Folders that must reach no folder above them, with no exceptions.
GFX_STRICT = {"vulkan", "spirv"}

# (including file under runtime/src, included header) pairs inside gfx not yet mended.
GFX_KNOWN = {
    # The NVN API's initialisers register the window's present entry points with theirs; the
    # present path is above the API (it presents the API's windows).
    ("gfx/nvn/api/initialisers.cpp", "gfx/nvn/present/present_path.h"),
    # The replay drives the upscalers from its draws: the scene's temporal upscaling and jitter,
    # the HUD-less capture for frame generation, the game's DLSS evaluations. They are to become a
    # draw observer the upscalers register.
    ("gfx/nvn/memory/buffer_bindings.cpp", "gfx/upscale/scene_temporal.h"),
    ("gfx/nvn/replay/draw_scene.cpp", "gfx/upscale/hudless.h"),
    ("gfx/nvn/replay/draw_scene.cpp", "gfx/upscale/hudless_facts.h"),
    ("gfx/nvn/replay/draw_scene.cpp", "gfx/upscale/hudless_handoff.h"),
    ("gfx/nvn/replay/draw_scene.cpp", "gfx/upscale/scene_temporal.h"),
    ("gfx/nvn/replay/draw_scene.cpp", "gfx/upscale/upscaler_availability.h"),
    ("gfx/nvn/replay/replay_dlss.cpp", "gfx/upscale/dlss_evaluate.h"),
    # A program layout takes the pool arrays' descriptor-set layout the bindings own.
    ("gfx/nvn/pipelines/prog_layouts.cpp", "gfx/nvn/bind/pool_array_sets.h"),
    # The link of a program's stages fills the API's program object and asks whether the GPU
    # context runs; it belongs beside the program entry points once the pipelines stop calling it.
    ("gfx/nvn/shaders/program_stages.cpp", "gfx/nvn/api/nvn_program.h"),
    ("gfx/nvn/shaders/program_stages.cpp", "gfx/nvn/submit/gpu_context.h"),
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([a-z0-9_]+)/([^"]+)"', re.MULTILINE)


def gfx_room(rel: str):
    """The graphics folder of a path under runtime/src ("nvn/replay" for gfx/nvn/replay/trace/x.h)."""
    parts = rel.split("/")
    if len(parts) < 3 or parts[0] != "gfx":
        return None
    if parts[1] == "nvn":
        return "nvn/" + parts[2] if len(parts) >= 4 else None
    return parts[1]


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
    """The fault of one include between graphics folders (none when it points down or across)."""
    room, target = gfx_room(rel), gfx_room(header)
    if target is None or target == room:
        return []
    if target not in GFX_FLOORS:
        return [f"{rel}: includes {header} of graphics folder '{target}', which has no floor"]
    if GFX_FLOORS[target] <= GFX_FLOORS[room]:
        return []
    if room not in GFX_STRICT and (rel, header) in GFX_KNOWN:
        seen.add((rel, header))
        return []
    return [f"{rel}: includes {header} (gfx floor {GFX_FLOORS[target]}, {target}) from gfx floor "
            f"{GFX_FLOORS[room]} ({room})"]


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[1] / "runtime/src")
    faults = []
    seen = set()
    gfx_seen = set()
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
                continue
            if target_room not in FLOORS or FLOORS[target_room] <= FLOORS[room]:
                continue
            if room not in STRICT and (rel, header) in KNOWN:
                seen.add((rel, header))
                continue
            faults.append(f"{rel}: includes {header} (floor {FLOORS[target_room]}) from floor {FLOORS[room]}")
    for rel, header in sorted(KNOWN - seen):
        faults.append(f"{rel}: no longer includes {header}: remove it from KNOWN in tools/check_layering.py")
    for rel, header in sorted(GFX_KNOWN - gfx_seen):
        faults.append(f"{rel}: no longer includes {header}: remove it from GFX_KNOWN in tools/check_layering.py")
    for line in faults:
        print(line)
    if faults:
        print(f"layering: {len(faults)} fault(s); a lower room exposes a hook that the upper room fills")
        return 1
    print("layering: every include points to the same floor or below")
    return 0


if __name__ == "__main__":
    sys.exit(main())
