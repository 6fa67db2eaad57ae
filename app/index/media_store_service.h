#pragma once

// A media store for platforms that keep received pictures in one; the desktop has none.
class MediaStoreService {};
