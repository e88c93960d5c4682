#version 450

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;

layout(binding = 0) uniform sampler2D texSampler;

layout(push_constant) uniform settings {
    float gamma;
    uint hdr;
    uint srgb_input;
} pp;

const float cutoff = 0.0031308;
// The single-precision value of cutoff * 12.92, so that decoding inverts encoding at the seam.
const float cutoff_encoded = 0.04044994;

vec3 degamma(vec3 x) {
    vec3 low = x / 12.92;
    vec3 high = pow(max(x + 0.055, 0.0) / 1.055, vec3(2.4));
    return mix(high, low, lessThan(x, vec3(cutoff_encoded)));
}

vec3 gamma(vec3 x, float g) {
    vec3 low = x * 12.92 / g;
    vec3 high = 1.055 * pow(x, vec3(1.0 / (3.4 - g))) - 0.055;
    return mix(high, low, lessThan(x, vec3(cutoff)));
}

void main() {
    vec4 c = texture(texSampler, uv);
    if (pp.hdr != 0) {
        color = c;
        return;
    }
    if (pp.srgb_input != 0) {
        c.rgb = degamma(c.rgb);
    }
    color = vec4(gamma(c.rgb, pp.gamma), c.a);
}
