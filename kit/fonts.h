#pragma once

// Registers the icon and text fonts built into the program. Call once after the application object exists.
void orvaneLoadFonts();
