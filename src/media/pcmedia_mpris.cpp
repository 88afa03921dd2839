#include "media/pcmedia_mpris.h"

namespace tl {

Error pcMediaRunMpris(PCControl& ctl, const PCLineFn& line, const MprisOptions& opt) { return errPCMediaUnsupported(); }

}  // namespace tl
