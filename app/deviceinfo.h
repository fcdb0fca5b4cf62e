#pragma once

// Placeholder: the device record comes with the discovery code.
