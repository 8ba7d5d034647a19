#pragma once
// EGL and OpenGL are opened while the host runs, never linked: a host
// without a GPU driver still starts, and only the GPU paths are lost. Every
// EGL and GL call of the host goes through the two tables below, which also
// lets tests put a failing call in one slot.

// The host's EGL code never sees Xlib: its native types stay opaque.
#ifndef EGL_NO_X11
  #define EGL_NO_X11
#endif
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>

namespace egl {

#define VELTRANE_EGL_ENTRY_POINTS(X)                  \
  X(eglGetError, PFNEGLGETERRORPROC)                  \
  X(eglGetPlatformDisplay, PFNEGLGETPLATFORMDISPLAYPROC) \
  X(eglInitialize, PFNEGLINITIALIZEPROC)              \
  X(eglTerminate, PFNEGLTERMINATEPROC)                \
  X(eglQueryString, PFNEGLQUERYSTRINGPROC)            \
  X(eglChooseConfig, PFNEGLCHOOSECONFIGPROC)          \
  X(eglBindAPI, PFNEGLBINDAPIPROC)                    \
  X(eglCreateContext, PFNEGLCREATECONTEXTPROC)        \
  X(eglDestroyContext, PFNEGLDESTROYCONTEXTPROC)      \
  X(eglMakeCurrent, PFNEGLMAKECURRENTPROC)            \
  X(eglCreateImage, PFNEGLCREATEIMAGEPROC)            \
  X(eglDestroyImage, PFNEGLDESTROYIMAGEPROC)

  struct entry_point_table {
    PFNEGLGETPROCADDRESSPROC eglGetProcAddress = nullptr;
#define VELTRANE_EGL_SLOT(name, type) type name = nullptr;
    VELTRANE_EGL_ENTRY_POINTS(VELTRANE_EGL_SLOT)
#undef VELTRANE_EGL_SLOT
  };

  // Filled once by load_library; empty before.
  extern entry_point_table entry_points;

  // Non-zero once "libEGL.so.1" (else "libEGL.so") is open and every entry
  // point resolved through eglGetProcAddress; 0 when the library or an entry
  // point is missing. Later calls answer at once.
  int load_library();

  // Whether load_library has succeeded: the EGL operations fail empty without it.
  bool library_loaded();

}  // namespace egl

namespace gl {

  using egl_image_target_texture_proc = void(APIENTRYP)(GLenum target, void *image);

#define VELTRANE_GL_ENTRY_POINTS(X)                                  \
  X(glGetString, PFNGLGETSTRINGPROC)                                 \
  X(glGetError, PFNGLGETERRORPROC)                                   \
  X(glPixelStorei, PFNGLPIXELSTOREIPROC)                             \
  X(glGetIntegerv, PFNGLGETINTEGERVPROC)                             \
  X(glGenTextures, PFNGLGENTEXTURESPROC)                             \
  X(glDeleteTextures, PFNGLDELETETEXTURESPROC)                       \
  X(glBindTexture, PFNGLBINDTEXTUREPROC)                             \
  X(glTexParameteri, PFNGLTEXPARAMETERIPROC)                         \
  X(glTexParameterfv, PFNGLTEXPARAMETERFVPROC)                       \
  X(glTexStorage2D, PFNGLTEXSTORAGE2DPROC)                           \
  X(glTexImage2D, PFNGLTEXIMAGE2DPROC)                               \
  X(glTexSubImage2D, PFNGLTEXSUBIMAGE2DPROC)                         \
  X(glCopyTexSubImage2D, PFNGLCOPYTEXSUBIMAGE2DPROC)                 \
  X(glGetTexLevelParameteriv, PFNGLGETTEXLEVELPARAMETERIVPROC)       \
  X(glGetTextureSubImage, PFNGLGETTEXTURESUBIMAGEPROC)               \
  X(glEGLImageTargetTexture2DOES, egl_image_target_texture_proc)     \
  X(glGenFramebuffers, PFNGLGENFRAMEBUFFERSPROC)                     \
  X(glDeleteFramebuffers, PFNGLDELETEFRAMEBUFFERSPROC)               \
  X(glBindFramebuffer, PFNGLBINDFRAMEBUFFERPROC)                     \
  X(glFramebufferTexture, PFNGLFRAMEBUFFERTEXTUREPROC)               \
  X(glReadBuffer, PFNGLREADBUFFERPROC)                               \
  X(glDrawBuffers, PFNGLDRAWBUFFERSPROC)                             \
  X(glClearBufferfv, PFNGLCLEARBUFFERFVPROC)                         \
  X(glClearBufferuiv, PFNGLCLEARBUFFERUIVPROC)                       \
  X(glCreateShader, PFNGLCREATESHADERPROC)                           \
  X(glShaderSource, PFNGLSHADERSOURCEPROC)                           \
  X(glCompileShader, PFNGLCOMPILESHADERPROC)                         \
  X(glGetShaderiv, PFNGLGETSHADERIVPROC)                             \
  X(glGetShaderInfoLog, PFNGLGETSHADERINFOLOGPROC)                   \
  X(glDeleteShader, PFNGLDELETESHADERPROC)                           \
  X(glCreateProgram, PFNGLCREATEPROGRAMPROC)                         \
  X(glAttachShader, PFNGLATTACHSHADERPROC)                           \
  X(glDetachShader, PFNGLDETACHSHADERPROC)                           \
  X(glLinkProgram, PFNGLLINKPROGRAMPROC)                             \
  X(glGetProgramiv, PFNGLGETPROGRAMIVPROC)                           \
  X(glGetProgramInfoLog, PFNGLGETPROGRAMINFOLOGPROC)                 \
  X(glDeleteProgram, PFNGLDELETEPROGRAMPROC)                         \
  X(glUseProgram, PFNGLUSEPROGRAMPROC)                               \
  X(glGetUniformLocation, PFNGLGETUNIFORMLOCATIONPROC)               \
  X(glUniform1fv, PFNGLUNIFORM1FVPROC)                               \
  X(glGetUniformBlockIndex, PFNGLGETUNIFORMBLOCKINDEXPROC)           \
  X(glGetActiveUniformBlockiv, PFNGLGETACTIVEUNIFORMBLOCKIVPROC)     \
  X(glGetUniformIndices, PFNGLGETUNIFORMINDICESPROC)                 \
  X(glGetActiveUniformsiv, PFNGLGETACTIVEUNIFORMSIVPROC)             \
  X(glGenBuffers, PFNGLGENBUFFERSPROC)                               \
  X(glBindBuffer, PFNGLBINDBUFFERPROC)                               \
  X(glBindBufferBase, PFNGLBINDBUFFERBASEPROC)                       \
  X(glBufferData, PFNGLBUFFERDATAPROC)                               \
  X(glBufferSubData, PFNGLBUFFERSUBDATAPROC)                         \
  X(glDeleteBuffers, PFNGLDELETEBUFFERSPROC)                         \
  X(glEnable, PFNGLENABLEPROC)                                       \
  X(glDisable, PFNGLDISABLEPROC)                                     \
  X(glIsEnabled, PFNGLISENABLEDPROC)                                 \
  X(glBlendFunc, PFNGLBLENDFUNCPROC)                                 \
  X(glViewport, PFNGLVIEWPORTPROC)                                   \
  X(glDrawArrays, PFNGLDRAWARRAYSPROC)                               \
  X(glFlush, PFNGLFLUSHPROC)                                         \
  X(glFinish, PFNGLFINISHPROC)

  struct entry_point_table {
#define VELTRANE_GL_SLOT(name, type) type name = nullptr;
    VELTRANE_GL_ENTRY_POINTS(VELTRANE_GL_SLOT)
#undef VELTRANE_GL_SLOT
  };

  // Process-wide; refilled by every successful egl::create_gl_context.
  extern entry_point_table entry_points;

  // Resolves every slot through eglGetProcAddress under a current context:
  // 0, or -1 when glGetString is missing or gives no GL_VERSION.
  int load_entry_points();

}  // namespace gl
