// Numbers of the resources in vellumar.rc, shared with the code that loads them.
#pragma once

#define IDI_VELLUMAR 1
#define IDB_BACKGROUND 2
