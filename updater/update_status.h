#pragma once

// The outcome of a release check: up to date, or a newer release for this desktop (a Windows installer
// or a Linux package) is available.
enum class UpdateStatus { upToDate, windowsUpdate, linuxUpdate };
