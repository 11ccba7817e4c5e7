#pragma once
// Windows only: what stands in for a file mode of 0600.

namespace oskadi::platform {

// A security descriptor whose protected access list grants the user alone
// (nothing inherited from the folder), for new files no one else may read;
// null when the user's identity cannot be had. It lives as long as the process.
void* PrivateFileSecurity();

}  // namespace oskadi::platform
