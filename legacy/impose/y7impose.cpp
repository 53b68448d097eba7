// y7impose: writes one affine transformation into the records of a
// transformation list of a legacy container file.
//
//   y7impose -dim 2 -r 30 series.y7 coo [box]
//
// Every record of the list (only those of the named position list when one
// is given) gets the matrix built from -A, -d, -e or -r, the shift -b, and an
// undefined score. The program runs two error stacks: the container library
// and the image I/O report into the current core's, the option and transform
// modules into the legacy one, which is printed at exit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "y7/array.h"
#include "y7/cleanup.h"
#include "y7/update.h"
#include "y7/exception.h"
#include "y7/image.h"
#include "y7/imageio.h"
#include "y7/io.h"
#include "y7/modulechain.h"
#include "y7/reconio.h"
#include "y7/sysreason.h"
#include "y7/anglefile.h"
#include "y7impose/adapters.h"
#include "y7legacy/cmd.h"
#include "y7legacy/error.h"
#include "y7legacy/opt.h"
#include "y7legacy/optmisc.h"
#include "y7old/container.h"

namespace {

constexpr const char *kName = "y7impose";
constexpr const char *kVersion = "0.2.2";
char build_date[13];

uint64_t dim, ndim;
OptMiscTrfOptions trf;
char *args[3];
uint64_t nargs[3];
OptRelation exclusive = OPT_REL_EXCL;

const OptEntry ImposeOptionTable[] = {
    {&ndim, &dim, nullptr, nullptr, "[ dim [1]  Size[1..3] ]"},
    {&trf.Ainv, nullptr, nullptr, nullptr, "[ Ainv ]"},
    {&trf.nA, trf.A, &dim, &exclusive, "[ A [..9]* Coord ]"},
    {&trf.nb, trf.b, &dim, nullptr, "[ b [..3]  Coord ]"},
    {&trf.nd, trf.d, &dim, &exclusive, "[ d [..3]  Coord ]"},
    {&trf.ne, trf.e, &dim, &exclusive, "[ e [3]=3 Coord ]"},
    {&trf.nr, trf.e, &dim, &exclusive, "[ r [1]=2 Coord ]"},
    {&nargs[0], &args[0], nullptr, nullptr, "  ARG String  "},
    {&nargs[1], &args[1], nullptr, nullptr, "  ARG String  "},
    {&nargs[2], &args[2], nullptr, nullptr, "[ ARG String ]"},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The status a failure handed to the current core is answered with: E_Y7
// once the current core runs (the legacy stack lets it through unrecorded).
uint32_t ImposeFailStatus = 0xffffffffu;

Y7State *container = nullptr;

// The update of the container (y7/update.h): the run transforms a copy of
// it, which takes the container's place only once the whole transformation
// is written (renamed over it, or where no copy may take its place, its
// bytes written back into it), so that a run that stops on the way, for
// whatever reason, leaves the container as it was. The container stays
// locked for the run: another update of it waits.
y7::io::Update update;

uint32_t CopyFailed(const char *name, int err) {
  return ExceptionPushMsg(E_CORE_WRITE, ", ", name, ": ", y7::io::SysReason(err).c_str(), nullptr);
}

// Opens the update of the open container s (given as name): its file is
// locked for the run. The update works on the name the container was found
// by (the name given, or where the search path found it), so that the
// copies of its former bytes are named as the user named it. 0, or kMoved
// when another file took its name meanwhile (the caller opens the container
// again), or the pushed failure.
int LockContainer(Y7State *s, const char *name) {
  y7::io::UpdatePlan plan;
  plan.shown = name;
  plan.from_former = true;
  plan.refuse_closed_directory = true;
  if (const int err = update.Open(FileioGetPath(s->file), plan)) return static_cast<int>(CopyFailed(name, err));
  struct stat checked {};
  const struct stat &locked = update.Status();
  if (fstat(FileioGetFd(s->file), &checked) != 0 || checked.st_dev != locked.st_dev ||
      checked.st_ino != locked.st_ino) {
    update.Abandon();
    return y7::io::UpdateLock::kMoved;
  }
  return 0;
}

// Copies the container into the update's work file; 0 or the pushed
// failure.
uint32_t MakeCopy(const char *name) {
  const int err = update.Decide();
  if (err == 0) return 0;
  // The directory refuses the copy: it is what the user must mend.
  if (update.failed() == y7::io::Step::kMake && (err == EACCES || err == EPERM || err == EROFS))
    return y7::io::PushNoFileBeside(name, update.Target(), err);
  return CopyFailed(name, err);
}

// The transformed copy takes the container's place.
uint32_t PlaceCopy(const char *name) {
  // The run's result: once in place, a signal no longer makes the run a
  // failure, and one while it is put in place waits for its end.
  y7::io::LastChangeAhead();
  if (const int err = update.Commit()) {
    uint32_t status = update.PushSettled(err);
    if (status == 0) status = CopyFailed(name, err);
    update.Abandon();
    return status;
  }
  return 0;
}

struct ImposeCtx {
  uint64_t dim;
  const double *A;
  const double *b;
  bool setA, setb, selected;
  const char *box;
  bool legacy_failure;  // the walk ended on a failure the legacy stack holds
};

// The current core's modules, dependents first.
const ModuleDescriptor *const kModules[] = {
    &Y7oldModule,        &TomometaModule,    &Y7ioModule,    &HeapProcModule,   &HeapModule,
    &TomofileModule,     &StringsModule,     &ImageioModule, &QZWioModule,      &StringFormatModule,
    &ImageioExtraModule, &Y7dataModule,      &StatisticsModule, &ImageModule,   &ArrayModule,
    &AnglefileModule,    &MatModule,         &ParseModule,   &MemmanModule,     &TrflistModule,
    &ListioModule,       &TextioModule,      &StringParseModule, &ListModule,   &ObjectModule,
    &FileioModule,       &IOModule,          &ChecksumModule, &BaseModule,
};
static_assert(sizeof kModules / sizeof kModules[0] == 29);

// Hands a non-zero status to the current core and reports what that core
// holds; answers 0 or the failure status.
uint32_t ImposeStatus(uint32_t status) {
  uint32_t result = 0;
  if (status != 0) {
    ExceptionPush(status);
    result = ImposeFailStatus;
  }
  ExceptionReport(nullptr);
  return result;
}

int ImposeOptions(int *argc, char ***argv, OldModuleDescriptor *) {
  if (OptParse(ImposeOptionTable, argc, *argv) != 0) OptUsage(ImposeOptionTable);
  return OptMiscTrf(dim, &trf);
}

void ImposeExit() {
  if (container) {
    ImposeStatus(static_cast<uint32_t>(Y7OldClose(container)));
    Y7StateFree(container);
    container = nullptr;
  }
  update.Abandon();
}

int ImposeInitHook(int *argc, char ***argv, OldModuleDescriptor *) {
  CoreArgc = argc;
  CoreArgv = *argv;
  if (CorePreinit(kName, kVersion, CoreNotice, build_date) != 0 ||
      CoreInit(kName, y7::ModuleChain<kModules>(), nullptr, 0, nullptr) != 0) {
    ExceptionReport(nullptr);
    std::exit(1);
  }
  ImposeFailStatus = E_Y7;
  ImposeHooksInstall();
  return 0;
}

int ImposeBegin(void *ctx, uint32_t n, uint32_t, uint32_t) {
  auto *c = static_cast<ImposeCtx *>(ctx);
  if (n != c->dim) {
    c->legacy_failure = true;
    return ErrorPush(E_GENERIC, "array dimension mismatch", nullptr);
  }
  return 0;
}

int ImposeSelect(void *ctx, const char *box, const char *, uint64_t) {
  auto *c = static_cast<ImposeCtx *>(ctx);
  c->selected = !c->box || (box && std::strcmp(c->box, box) == 0);
  return 0;
}

int ImposeApply(void *ctx, ArrayDescr *, uint32_t n, const int64_t *, double *A, double *b, Y7WalkOut *out) {
  const auto *c = static_cast<const ImposeCtx *>(ctx);
  if (!c->selected) {
    out->changed = false;
    return 0;
  }
  if (c->setA) std::memcpy(A, c->A, sizeof(double) * n * n);
  if (c->setb) std::memcpy(b, c->b, sizeof(double) * n);
  out->score = Y7_SCORE_UNDEFINED;
  out->changed = c->setA || c->setb;
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  CmdInitHookAdd("y7_init", ImposeInitHook, nullptr);
  std::memcpy(build_date, "201406222048", sizeof build_date);
  OptmiscOldNode.next = &CoordOldNode;
  CoordOldNode.next = &ArrayOldNode;
  ArrayOldNode.next = &OptOldNode;
  OptOldNode.next = &StringOldNode;
  if (CmdInit(&argc, &argv, &OptmiscOldNode, kName, kVersion, build_date, OldNotice, ImposeOptions, ImposeExit) != 0)
    return 1;

  // The container is checked as it is (its structure, the images it refers
  // to and their times). A run that changes records transforms a copy, on
  // which the same checks pass, and puts it in the container's place at the
  // end: the container is either the old one or the whole new one.
  ImposeCtx ctx{dim, trf.A, trf.b, trf.nA + trf.nd + trf.ne + trf.nr > 0, trf.nb > 0, false, args[2], false};
  for (;;) {
    container = Y7OldOpenRO(args[0]);
    if (!container) {
      ExceptionReport(nullptr);
      return 1;
    }
    if (!(ctx.setA || ctx.setb)) break;
    // Locked before the copy is made: a run that changed the container
    // meanwhile has put its result in place, which is opened again.
    const int locked = LockContainer(container, args[0]);
    if (locked == 0) break;
    Y7OldClose(container);
    Y7StateFree(container);
    container = nullptr;
    if (locked != y7::io::UpdateLock::kMoved) {
      ExceptionReport(nullptr);
      return 1;
    }
  }
  if (ctx.setA || ctx.setb) {
    const uint32_t copied = MakeCopy(args[0]);
    const int checked = Y7OldClose(container);
    Y7StateFree(container);
    container = nullptr;
    if (copied || checked) {
      // A failed copy has pushed its message; a failed close answers its code.
      if (!copied) ExceptionPush(static_cast<uint32_t>(checked));
      ExceptionReport(nullptr);
      update.Abandon();
      return 1;
    }
    container = Y7OldOpenRO(update.Work().c_str());
    if (!container) {
      ExceptionReport(nullptr);
      update.Abandon();
      return 1;
    }
  }
  const int walked = Y7OldCooIterate(container, args[1], ImposeBegin, ImposeSelect, ImposeApply, &ctx, Y7WalkWrite);
  // A legacy failure is printed by the legacy report at exit; its code means
  // nothing to the current core, which would print it as a bare number.
  uint32_t status = ImposeStatus(ctx.legacy_failure ? 0 : static_cast<uint32_t>(walked));
  if (ctx.legacy_failure) status = ImposeFailStatus;
  // The close decides the exit status too: a failing close may have left the
  // images' or the file's state unsettled.
  const int closed = Y7OldClose(container);
  Y7StateFree(container);
  container = nullptr;
  if (ImposeStatus(static_cast<uint32_t>(closed)) != 0 || status != 0) {
    update.Abandon();
    return 1;
  }
  if (update.way() != y7::io::Way::kNone && PlaceCopy(args[0]) != 0) {
    ExceptionReport(nullptr);
    return 1;
  }
  return 0;
}
