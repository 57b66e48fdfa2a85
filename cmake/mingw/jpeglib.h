/* Put in front of the real <jpeglib.h> for Windows builds with an external libjpeg.

   JUCE includes <jpeglib.h> inside its own namespace and then names
   jpeglibNamespace::boolean. libjpeg's Windows configuration leaves `boolean` to the
   system's rpcndr.h when <windows.h> came first (it always has in JUCE), so the
   namespace would have none. Declaring the same type there changes no ABI: both are
   unsigned char. */

#include_next <jpeglib.h>

#ifdef __RPCNDR_H__
 typedef unsigned char boolean;
#endif
