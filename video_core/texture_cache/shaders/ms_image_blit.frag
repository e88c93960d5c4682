#version 450
// Copies a single-sampled image into every sample of the destination.
#extension GL_EXT_samplerless_texture_functions : require

layout(binding = 0) uniform texture2D in_tex;
layout(location = 0) out vec4 out_color;

void main() {
    out_color = texelFetch(in_tex, ivec2(gl_FragCoord.xy), 0);
}
