// The shipped library's renderer: the device rasterizer and the presenter that builds it come
// from the kel_rasterizer and kel_presenter archives linked whole into this library, in place of
// the recording rasterizers and the presenter without a device that the front-end tests link.
