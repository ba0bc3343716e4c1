// The error values that cross subsystems. Each is created once; errors that
// add context wrap one of them, and the window turns them into the texts the
// player reads.
#pragma once

#include "base/error.h"

namespace base {

extern const Error errUpdateRejected;         // every refusal of the update engine
extern const Error errUpdateStalled;          // the preparation watchdog fired
extern const Error errCatalogDownload;
extern const Error errNoSpaceForUpdate;
extern const Error errFreshNeedsEmptyFolder;
extern const Error errLabSchema;
extern const Error errUpdateFailed;
extern const Error errLauncherOutdated;
extern const Error errServiceUnavailable;
extern const Error errRestartingUpdated;
extern const Error errOtherLauncherOpen;
extern const Error errCloseGameBeforeUpdate;
extern const Error errBadCredentials;
extern const Error errTooManyAttempts;
extern const Error errPinMismatch;
extern const Error errNeedCredentials;
extern const Error errCredentialUnreadable;
extern const Error errMissingGameFiles;
extern const Error errSignedIniMismatch;
extern const Error errGameExitCode;
extern const Error errMissingPrerequisites;

// Markers wrapped by two error records, so that the window recognises them
// and reads their fields by identity. A game file error (a missing or altered
// game file, named in its own text) wraps errGameFile; a prerequisite error
// wraps errMissingPrerequisites and the marker of each prerequisite it lists.
extern const Error errGameFile;
extern const Error errVC80RuntimeMissing;  // the Visual C++ 2005 runtime is missing
extern const Error errDirectXMissing;      // DirectX June 2010 is missing
// Wrapped by a failed elevated start when the player declined Windows'
// permission prompt, so the window can say so instead of blaming the network.
extern const Error errElevationDeclined;

}  // namespace base
