#include "FailureNotes.h"

namespace service {

void FailureNotes::Note(const std::string &text) {
    const std::pair<const void *, const void *> loaded{FSha1.Current().get(),
                                                       FNtlm.Current().get()};
    bool last = false;
    {
        const std::lock_guard<std::mutex> hold(FLock);
        if (loaded != FLoaded) { // other indexes: their failures are news
            FTexts.clear();
            FLoaded = loaded;
        }
        if (FTexts.size() >= Noted || !FTexts.insert(text).second)
            return;
        last = FTexts.size() == Noted;
    }
    FLog.Note("Anfrage nicht beantwortet: " + text +
              " (weitere Anfragen mit diesem Fehler werden nicht protokolliert)");
    if (last)
        FLog.Note("Weitere Fehlertexte werden bis zum nächsten Index nicht protokolliert.");
}

} // namespace service
