#pragma once

#include "ui_scenes.h"

// The scenes of the receiving screens; uiScenes() lists them with the others.
QList<UiScene> receiveScenes();
