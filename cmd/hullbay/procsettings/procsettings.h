// The daemon's process-wide settings (scheduling slice, allocator, lock
// checking), in one place so that a program standing in for the daemon's
// serving side (the transfer bench's sink) runs with the same ones.
//
// Thread-safety: call once, first thing in main, before any thread starts.
#pragma once

namespace hullbay::procsettings {

void Apply();

}  // namespace hullbay::procsettings
