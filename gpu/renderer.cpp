// The shipped library's renderer: the device rasterizer and the least presenter that builds it
// come from the kel_rasterizer archive linked whole into this library, in place of the recording
// rasterizers that the front-end tests link.
