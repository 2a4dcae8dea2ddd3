// QLBASE - base library of the Quillon mail system.
//
// Umbrella header: the whole public interface of the library.
#ifndef QLBASE_QLBASE_H_
#define QLBASE_QLBASE_H_

#include "qlbase/core/charstr.h"
#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/core/qltypes.h"
#include "qlbase/mail/folder.h"
#include "qlbase/mail/index.h"
#include "qlbase/mail/logon.h"
#include "qlbase/mail/mimetype.h"
#include "qlbase/mail/qlobj.h"
#include "qlbase/mail/user.h"
#include "qlbase/objmodel/objmodel.h"
#include "qlbase/object/avp.h"
#include "qlbase/object/avplist.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/object/avpulong.h"
#include "qlbase/object/list.h"
#include "qlbase/object/listitem.h"
#include "qlbase/object/ptr.h"
#include "qlbase/object/qlany.h"
#include "qlbase/object/ring.h"
#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipe.h"
#include "qlbase/pipe/pipebuf.h"
#include "qlbase/pipe/pipemem.h"
#include "qlbase/platform/codepage.h"
#include "qlbase/platform/fileio.h"
#include "qlbase/platform/module.h"
#include "qlbase/platform/semshm.h"
#include "qlbase/platform/task.h"
#include "qlbase/platform/thread.h"
#include "qlbase/platform/window.h"
#include "qlbase/util/sem.h"
#include "qlbase/util/utilcp.h"
#include "qlbase/util/utilsys.h"
#include "qlbase/util/file.h"
#include "qlbase/util/strgml.h"

#endif  // QLBASE_QLBASE_H_
