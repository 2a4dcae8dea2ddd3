// QLBASE - base library of the Quillon mail system.
//
// Umbrella header: the whole public interface of the library.
#ifndef QLBASE_QLBASE_H_
#define QLBASE_QLBASE_H_

#include "core/charstr.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/qltypes.h"
#include "object/avp.h"
#include "object/avplist.h"
#include "object/avpstr.h"
#include "object/avpulong.h"
#include "object/list.h"
#include "object/listitem.h"
#include "object/ptr.h"
#include "object/qlany.h"
#include "object/ring.h"
#include "object/startup.h"
#include "pipe/pipe.h"
#include "pipe/pipebuf.h"
#include "pipe/pipemem.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/module.h"
#include "platform/objmodel.h"
#include "platform/sem.h"
#include "platform/task.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "util/sem.h"
#include "util/utilcp.h"
#include "util/utilsys.h"
#include "util/file.h"
#include "util/strgml.h"

#endif  // QLBASE_QLBASE_H_
