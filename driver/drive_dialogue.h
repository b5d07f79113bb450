// The drive-letter dialogue of the stress driver.
#pragma once

// Asks for the drive letter of the target (Z when none is given) and
// attaches the device it names to disk 0; says so when it cannot be opened.
void open_drive_dialogue();
